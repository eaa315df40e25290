#pragma once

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

  // The view's messageList or row count changed.
  void Reset();

 private:
  const FolderView& view_;
};

}  // namespace wf
