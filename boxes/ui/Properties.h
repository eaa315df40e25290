#pragma once

#include <functional>

#include <QDialog>
#include <QString>

#include "boxes/MailBox.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wf {

// The box dialog: takes the settings of a new box, or shows and changes those of an existing
// one. Its values are read after it has closed.
class TFormProperties : public QDialog {
  Q_OBJECT

 public:
  explicit TFormProperties(QWidget* parent = nullptr);

  // The dialog's values in settings-file order, as UTF-8 bytes, untrimmed.
  SettingsRecord Record() const;
  // Shows the values of record (UTF-8 bytes; the check box is checked for the flag "y").
  void SetRecord(const SettingsRecord& record);
  // For a box whose folder is on disk: its name and path are shown but cannot be changed (the
  // folders keep their names), they look so and their tool tips say why.
  void KeepNameAndPath();

  // The folder browser behind btnPath; returns the picked folder, or an empty text when the
  // user picked none. Replaceable so that window tests need no real file dialog.
  std::function<QString(QWidget* parent)> browseFolder;

  QLabel* lblName;
  QLineEdit* edName;
  QLabel* lblEmail;
  QLineEdit* edEmail;
  QLabel* lblPassw;
  QLineEdit* edPassw;
  QLabel* lblPOP;
  QLineEdit* edPOP;
  QLabel* lblSMTP;
  QLineEdit* edSMTP;
  // Under the server boxes: what a server text may be, which ports mean TLS, one password.
  QLabel* lblServerHint;
  QCheckBox* cbDelMess;
  QLabel* lblPath;
  QLineEdit* edPath;
  QPushButton* btnPath;
  QPushButton* btnOk;
  QPushButton* btnCancel;

  // The folder the path box starts with: Wrenfield in the user's home, with a final separator.
  static QString InitialPath();

 protected:
  void showEvent(QShowEvent* event) override;

 private Q_SLOTS:
  void btnPathClick();
};

}  // namespace wf
