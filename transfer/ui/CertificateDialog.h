#pragma once

#include <functional>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "transfer/CertificatePins.h"

namespace wf {

// A refused server certificate, read-only, and the choice to trust its key for that server
// (host and port) alone. Accepted: the user chose to trust it.
class CertificateDialog final : public QDialog {
  Q_OBJECT

 public:
  CertificateDialog(const ServerAddress& server, const CertificateDetails& details, bool changed,
                    QWidget* parent = nullptr);

  QLabel* labelServer;   // the server the trust would be for
  QLabel* labelWarning;  // what trusting means, or that the certificate changed
  QLineEdit* editSubject;
  QLineEdit* editIssuer;
  QPlainTextEdit* editNames;
  QLineEdit* editValidFrom;
  QLineEdit* editValidUntil;
  QLineEdit* editFingerprint;
  QPushButton* btnTrust;
  QPushButton* btnClose;
};

// Offers a refused certificate: the failure's message box as it always reads, with a button
// "Show certificate..." that opens the dialog above; a key the user trusts goes to the trust
// file once the dialog has closed, and the user is told how that went. The certificate is
// fetched on the transfer's thread, before anything is shown, so that the window never waits on
// the server.
class QtCertificateAsker final : public CertificateAsker {
 public:
  // Runs work on the user-interface thread and returns once it has run (RunOnUiThreadAndWait).
  using Runner = std::function<bool(std::function<void()>)>;
  // Run a prepared box or dialog; the defaults show them modally. Tests drive them instead.
  using BoxPresenter = std::function<void(QMessageBox&)>;
  using DialogPresenter = std::function<void(CertificateDialog&)>;

  explicit QtCertificateAsker(Runner runOnUi, BoxPresenter presentBox = {},
                              DialogPresenter presentDialog = {});

  void OfferCertificate(const std::string& text, const CertificateRefused& refused,
                        const CancelToken& cancel) override;

  static constexpr const char* kShowCertificate = "Show certificate...";

 private:
  void Present(QMessageBox& box) const;

  Runner runOnUi_;
  BoxPresenter presentBox_;
  DialogPresenter presentDialog_;
};

}  // namespace wf
