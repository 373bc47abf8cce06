// LumbrelDemo: the player/recorder demonstration program.
#include <QApplication>

#include "../common/QtPack.h"
#include "LumbrelFrm.h"

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  Demo::ServePackQueue(app);
  Demo::TfrmLumbrel form;
  form.show();
  return app.exec();
}
