// DravickDemo: the wave capture demonstration program.
#include <QApplication>

#include "../common/QtPack.h"
#include "DravickFrm.h"

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  Demo::ServePackQueue(app);
  Demo::TfrmDravick form;
  form.show();
  return app.exec();
}
