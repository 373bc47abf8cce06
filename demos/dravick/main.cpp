// DravickDemo: the wave capture demonstration program.
#include <QApplication>

#include "../common/QtPack.h"
#include "DravickFrm.h"

int main(int argc, char** argv)
{
  Demo::HoldEndingSignals();
  QApplication app(argc, argv);
  Demo::ServePackQueue(app);
  // Declared after app, so that the form is destroyed first, while the application still exists.
  Demo::TfrmDravick form;
  Demo::CloseOnEndingSignals(form);
  form.show();
  return app.exec();
}
