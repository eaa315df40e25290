#include "app/Main.h"

#include <csignal>
#include <exception>
#include <memory>

#include <QDate>
#include <QLocale>

#include "platform/DateText.h"

#include "store/ui/FormEditMessageUnit.h"
#include "store/ui/FormMoveCopyMessUnit.h"

#include "transfer/ui/FormConnectUnit.h"

#include "app/Application.h"
#include "app/QtNotifier.h"
#include "app/Resources.h"
#include "app/UiPauses.h"

int main(int argc, char** argv) {
  // A file size limit must make a write fail, not end the client with a half-written record.
  std::signal(SIGXFSZ, SIG_IGN);
  wf::TApplication app(argc, argv);
  app.setApplicationName("Wrenfield");
  app.setQuitOnLastWindowClosed(true);
  wf::QtNotifier notifier;
  app.SetExceptionNotifier(&notifier);
  try {
    wf::InitAppResources();
    QApplication::setWindowIcon(wf::ProgramIcon());
    wf::SetDateTextProvider([] {
      return QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString();
    });
    wf::UiPauses pauses;

    // Declared before the main window so that they outlive it: its destructor ends the transfer
    // thread, which reports to the connection window.
    std::unique_ptr<wf::TFormEditMessage> editor;
    std::unique_ptr<wf::TFormConnect> connect;
    std::unique_ptr<wf::TFormMoveCopyMess> chooser;

    auto mainForm = std::make_unique<wf::TMainForm>(notifier, pauses);
    wf::MainForm = mainForm.get();
    editor = std::make_unique<wf::TFormEditMessage>(notifier);
    connect = std::make_unique<wf::TFormConnect>();
    chooser = std::make_unique<wf::TFormMoveCopyMess>();
    wf::FormEditMessage = editor.get();
    wf::FormConnect = connect.get();
    wf::FormMoveCopyMess = chooser.get();
    mainForm->AttachWindows(editor.get(), connect.get(), chooser.get());

    app.exec();

    mainForm->ShutdownTransfers();
    wf::MainForm = nullptr;
    wf::FormEditMessage = nullptr;
    wf::FormConnect = nullptr;
    wf::FormMoveCopyMess = nullptr;
  } catch (const std::exception& error) {
    wf::TApplication::ShowException(nullptr, error.what());
  } catch (...) {
    wf::TApplication::ShowException(nullptr, "Unknown exception");
  }
  return 0;
}
