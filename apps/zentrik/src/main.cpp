// The program `zentrik`: the host runner around the application.
#include "run_host.h"
#include "runtime_telemetry.h"
#include "screens/app/start_app.h"

int main(int argc, char** argv) {
  // ONNX Runtime, which the application loads, collects no telemetry.
  zk::switch_off_runtime_telemetry();
  return zentrik::runHost(argc, argv, zentrik::startApp);
}
