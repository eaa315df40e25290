#include "store/ui/MessageListModel.h"

#include <algorithm>
#include <array>

#include "store/FolderView.h"

namespace wf {
namespace {

constexpr std::array<const char*, 4> kHeaders{"from", "to", "subject", "created"};
constexpr size_t kToolTipMostBytes = 4096;

}  // namespace

MessageListModel::MessageListModel(const FolderView& view, QObject* parent)
    : QAbstractTableModel(parent),
      view_(view),
      rows_(view.GridRowCount() - 1),
      listed_(static_cast<int>(view.messageList().size())),
      generation_(view.messageList().generation()) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int MessageListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  const MessageList& list = view_.messageList();
  const auto row = static_cast<size_t>(index.row());
  if (index.row() < 0 || index.row() >= listed_ || row >= list.size()) {
    return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
  }
  const ListedMessage message = list[row];
  std::string_view text;
  switch (index.column()) {
    case 0:
      text = message.from;
      break;
    case 1:
      text = message.to;
      break;
    case 2:
      text = message.subject;
      break;
    case 3:
      text = message.date;
      break;
    default:
      return {};
  }
  // Bytes that are not UTF-8 show as replacement characters; the file keeps them as they are.
  if (role == Qt::DisplayRole) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }
  // The whole text of a cell that may be cut short. A tool tip that looks like markup is laid
  // out as markup, so the text goes in escaped, its blanks kept; bounded like the header line.
  const bool cut = text.size() > kToolTipMostBytes;
  if (cut) {
    size_t end = kToolTipMostBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  if (text.empty()) return {};
  QString tip = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (cut) tip += QChar(0x2026);
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + tip.toHtmlEscaped() +
         QStringLiteral("</p>");
}

QVariant MessageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (section < 0 || section >= static_cast<int>(kHeaders.size())) return {};
  return QString::fromLatin1(kHeaders[static_cast<size_t>(section)]);
}

void MessageListModel::Reset() {
  const MessageList& list = view_.messageList();
  const int rows = view_.GridRowCount() - 1;
  const int listed = static_cast<int>(list.size());
  if (listed_ > 0 && list.generation() == generation_ && listed >= listed_ && rows >= rows_) {
    // The empty rows that now show messages change; the rows below them come in new.
    const int changedEnd = std::min(listed, rows_);
    const int changedBegin = listed_;
    listed_ = listed;
    if (changedEnd > changedBegin) {
      Q_EMIT dataChanged(index(changedBegin, 0), index(changedEnd - 1, columnCount() - 1));
    }
    if (rows > rows_) {
      beginInsertRows(QModelIndex(), rows_, rows - 1);
      rows_ = rows;
      endInsertRows();
    }
    return;
  }
  beginResetModel();
  rows_ = rows;
  listed_ = listed;
  generation_ = list.generation();
  endResetModel();
}

}  // namespace wf
