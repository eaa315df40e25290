#pragma once

#include <cstdint>

#include <QAbstractTableModel>

namespace wf {

class FolderView;

// The message grid's model: the header row is the horizontal header, so model row r is grid
// row r + 1 and shows messageList element r. Rows beyond the list are empty. A listed cell's tool
// tip is its whole text (up to 4096 bytes), escaped so that it is shown as written.
class MessageListModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit MessageListModel(const FolderView& view, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // The view's messageList or row count changed. Rows that a listing adds to those it shows
  // already are inserted, so that the grid keeps its place while a long listing comes in; any
  // other change resets the model.
  void Reset();

 private:
  const FolderView& view_;
  // What the model shows: its rows, the listed ones among them, and whose listing they are.
  int rows_ = 0;
  int listed_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace wf
