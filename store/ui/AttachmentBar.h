#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "platform/Notifier.h"

#include "store/AttachmentList.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace wf {

// The line under the shown message that lists its attachments by the names they were sent
// with and their sizes; each one's menu opens it with the desktop's program or saves a copy
// where the user chooses. A file that could run code is never handed to the desktop.
class AttachmentBar final : public QWidget {
  Q_OBJECT

 public:
  // Hands a file to the desktop; false when it could not.
  using Opener = std::function<bool(const QUrl&)>;
  // Asks where to save, proposing a name; empty when the user cancelled.
  using SaveDialog = std::function<QString(QWidget* parent, const QString& proposed)>;

  explicit AttachmentBar(Notifier& notifier, QWidget* parent = nullptr);

  // The files of the shown message, lying in folder (ending in the separator); none hides the
  // line.
  void Show(const std::string& folder, const std::vector<AttachmentFile>& files);

  // Test seams: in place of the desktop's opener and the file dialog.
  void SetOpener(Opener opener) { opener_ = std::move(opener); }
  void SetSaveDialog(SaveDialog dialog) { saveDialog_ = std::move(dialog); }

  int Count() const { return static_cast<int>(files_.size()); }
  QToolButton* Button(int index) const { return buttons_[static_cast<size_t>(index)]; }
  // Whether the file may go to the desktop (it could run no code).
  bool CanOpen(int index) const { return openable_[static_cast<size_t>(index)]; }
  // What the user chose in the file's menu. Open refuses a file that could run code, telling
  // why; Save as copies the file's bytes. False when nothing was opened or saved.
  bool Open(int index);
  bool SaveAs(int index);

  // "512 bytes", "12.3 KB", "4.5 MB".
  static QString SizeText(unsigned long long size);

 private:
  std::string PathOf(int index) const;

  Notifier& notifier_;
  Opener opener_;
  SaveDialog saveDialog_;
  QHBoxLayout* layout_;
  QLabel* label_;
  std::string folder_;
  std::vector<AttachmentFile> files_;
  std::vector<bool> openable_;
  std::vector<QToolButton*> buttons_;
};

}  // namespace wf
