#include "gateway/program.h"

#include <QApplication>
#include <QStyleFactory>

#include "artnet/adapters.h"
#include "gateway/main_window.h"
#include "ports/driver_library.h"

namespace veltrane::gateway {

int RunGatewayProgram(int argc, char** argv, Settings* settings) {
  QApplication app(argc, argv);
  // One style everywhere, so that the controls' given sizes hold their texts
  // the same way on every desktop.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setFont(WindowFont());
  ports::TarvexLibrary library;
  artnet::SystemAdapterLister adapters;
  TMainForm window(library, adapters, settings);
  window.show();
  return app.exec();
}

}  // namespace veltrane::gateway
