/*
 * Shows a refused server certificate and lets the user trust its key. OfferCertificate fetches the
 * details on the calling thread, then does the rest in one piece of work handed to the
 * user-interface thread: the failure box, CertificateDialog if asked for, storing the key, and a
 * box telling the result. Each step goes on only if the one before allows it, so a key is stored
 * only after the dialog was accepted. The presenters, when set, replace the modal exec calls.
 */
#include "transfer/ui/CertificateDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace wf {
namespace {

// Writes host and port as one text. A host with a colon is taken as IPv6 and bracketed, to keep
// its colons apart from the port's: "::1" with port 995 gives "[::1]:995".
QString ServerText(const ServerAddress& server) {
  const bool v6 = server.host.find(':') != std::string::npos;
  return QString::fromStdString((v6 ? "[" + server.host + "]" : server.host) + ":" +
                                std::to_string(server.port));
}

// The cursor goes back to the start because a new line edit has it at the end of its text, which
// would scroll a long value's beginning out of view.
QLineEdit* ReadOnlyLine(const std::string& text, const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setObjectName(name);
  edit->setReadOnly(true);
  edit->setCursorPosition(0);
  return edit;
}

}  // namespace

CertificateDialog::CertificateDialog(const ServerAddress& server, const CertificateDetails& details,
                                     bool changed, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle("Server certificate");
  setMinimumWidth(560);
  const QString where = ServerText(server);
  labelServer = new QLabel("Server: " + where, this);
  labelServer->setObjectName("labelServer");
  // Left to itself, a QLabel guesses whether its text is rich text; plain text keeps any markup in
  // the host name from being rendered.
  labelServer->setTextFormat(Qt::PlainText);

  labelWarning = new QLabel(this);
  labelWarning->setObjectName("labelWarning");
  labelWarning->setTextFormat(Qt::PlainText);
  labelWarning->setWordWrap(true);
  const QString choice =
      "Trust it only when you know this is your server's certificate (compare the fingerprint "
      "with the one your server's administrator gives you). It will then be trusted for " +
      where + " alone, and only as long as the server presents this certificate's key.";
  // The advice on trusting appears in both cases; a changed certificate only puts the warning in
  // front of it.
  labelWarning->setText(changed ? "This is not the certificate you chose to trust for " + where +
                                      ". Someone may be posing as your server. " + choice
                                : choice);

  editSubject = ReadOnlyLine(details.subject, "editSubject", this);
  editIssuer = ReadOnlyLine(details.issuer, "editIssuer", this);
  editNames = new QPlainTextEdit(this);
  editNames->setObjectName("editNames");
  editNames->setReadOnly(true);
  QStringList names;
  for (const auto& name : details.names) names << QString::fromUtf8(name);
  editNames->setPlainText(names.isEmpty() ? QString("(none)") : names.join('\n'));
  // About five lines at most, so a certificate with many names scrolls instead of stretching the
  // dialog.
  editNames->setMaximumHeight(editNames->fontMetrics().lineSpacing() * 5);
  editValidFrom = ReadOnlyLine(details.validFrom, "editValidFrom", this);
  editValidUntil = ReadOnlyLine(details.validUntil, "editValidUntil", this);
  editFingerprint = ReadOnlyLine(details.fingerprint, "editFingerprint", this);
  // Compared by eye, digit by digit: the whole of it in view.
  editFingerprint->setMinimumWidth(
      editFingerprint->fontMetrics().horizontalAdvance(editFingerprint->text()) + 16);

  auto* form = new QFormLayout;
  form->addRow("Issued to:", editSubject);
  form->addRow("Issued by:", editIssuer);
  form->addRow("For the names:", editNames);
  form->addRow("Valid from:", editValidFrom);
  form->addRow("Valid until:", editValidUntil);
  form->addRow("SHA-256 fingerprint:", editFingerprint);

  btnTrust = new QPushButton("Trust this certificate for " + where, this);
  btnTrust->setObjectName("btnTrust");
  // Push buttons in a dialog are auto-default by default, so with the focus here Enter would press
  // this one despite the default set on Close.
  btnTrust->setAutoDefault(false);
  btnClose = new QPushButton("Close", this);
  btnClose->setObjectName("btnClose");
  btnClose->setDefault(true);  // Enter must not trust
  // The two slots set the dialog result that OfferCertificate reads. Escape or closing the window
  // also counts as a rejection.
  connect(btnTrust, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnTrust);
  buttons->addWidget(btnClose);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(labelServer);
  layout->addLayout(form);
  layout->addWidget(labelWarning);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);  // never cuts the fingerprint
}

QtCertificateAsker::QtCertificateAsker(Runner runOnUi, BoxPresenter presentBox,
                                       DialogPresenter presentDialog)
    : runOnUi_(std::move(runOnUi)),
      presentBox_(std::move(presentBox)),
      presentDialog_(std::move(presentDialog)) {}

// Both boxes go through here. Plain text matters because the message can carry text from outside,
// which QMessageBox might otherwise render as markup.
void QtCertificateAsker::Present(QMessageBox& box) const {
  box.setTextFormat(Qt::PlainText);
  if (presentBox_)
    presentBox_(box);
  else
    box.exec();
}

void QtCertificateAsker::OfferCertificate(const std::string& text,
                                          const CertificateRefused& refused,
                                          const CancelToken& cancel) {
  CertificateDetails details;
  std::string error;
  // error is used only when this fails; the user then still gets the failure box, but without the
  // button.
  const bool fetched = FetchCertificate(refused, cancel, details, error);
  // The work captures locals and parameters by reference, so the runner must not return before it
  // has run; a runner that only queued it would leave dangling references.
  runOnUi_([&] {
    QMessageBox box(QMessageBox::NoIcon, "Wrenfield", QString::fromUtf8(text), QMessageBox::Ok,
                    nullptr);
    // Stays null when nothing was fetched, which ends the work after the first box.
    QPushButton* show = nullptr;
    if (fetched) {
      show = box.addButton(kShowCertificate, QMessageBox::ActionRole);
    } else {
      box.setInformativeText(
          QString::fromUtf8("The certificate could not be fetched to be shown: " + error));
    }
    Present(box);
    // Ok, or closing the box, leaves nothing trusted.
    if (show == nullptr || box.clickedButton() != show) return;
    CertificateDialog dialog(refused.Server(), details, refused.Changed());
    if (presentDialog_)
      presentDialog_(dialog);
    else
      dialog.exec();
    // Read from the dialog rather than from exec, since a presenter returns nothing; one that
    // never finishes the dialog leaves it at Rejected.
    if (dialog.result() != QDialog::Accepted) return;
    // Written only now, with no box waiting on the user.
    const TrustResult result =
        TrustKey(refused.Server().host, refused.Server().port, details.keyPin);
    const QString where = ServerText(refused.Server());
    // Both outcomes are told: success with an information icon, and a failure as an error with the
    // text for its result. The refused transfer is not started again here, so the success text
    // asks the user to do it.
    QMessageBox told(result == TrustResult::Ok ? QMessageBox::Information : QMessageBox::Critical,
                     result == TrustResult::Ok ? "Wrenfield" : "Error",
                     result == TrustResult::Ok
                         ? "The certificate is trusted for " + where +
                               " from now on. Get or send the mail again to use it."
                         : QString::fromUtf8(TrustFailureText(result)),
                     QMessageBox::Ok, nullptr);
    Present(told);
  });
}

}  // namespace wf
