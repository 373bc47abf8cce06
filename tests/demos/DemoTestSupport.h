// Shared by the demo programs' suites: one Qt application for the forms
// (offscreen unless a suite names another platform), a loop that serves Qt
// and the pack's GUI queue while a form works, and one wave-in device.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Platform/WaveIn.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace DemoTest {

// A paced tone in place of a sound card.
class TToneSource : public Mediora::TWaveInSource {
public:
  explicit TToneSource(const Mediora::TWaveInFormat& f) : FFormat(f) {}
  int Read(uint8_t* AData, int AFrames) override
  {
    const int n = std::min(AFrames, FFormat.SampleRate / 20);
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(n) * 1000000 / FFormat.SampleRate));
    std::fill_n(AData, n * FFormat.BlockAlign(), uint8_t(0));
    return n;
  }

private:
  Mediora::TWaveInFormat FFormat;
};

// One wave-in device, in place of the machine's.
class TOneDevice : public Mediora::TWaveInProvider {
public:
  int DeviceCount() override { return 1; }
  std::string DeviceName(int d) override { return d == 0 ? "Test microphone" : ""; }
  int Open(int, const Mediora::TWaveInFormat& f, bool query, std::unique_ptr<Mediora::TWaveInSource>& src) override
  {
    if (!query) src = std::make_unique<TToneSource>(f);
    return 0;
  }
  std::string ErrorText(int code) override { return "test device error " + std::to_string(code); }
};

class TFormSuite : public ::testing::Test {
protected:
  // The one application of the test process, named after the suite, on
  // Qt's offscreen platform unless another is named.
  static void StartQt(const char* AProgram, const char* APlatform = "offscreen")
  {
    ASSERT_TRUE(Mediora::UnitsInitialized());
    if (App()) return;
    static int argc = 3;
    static char* argv[] = {const_cast<char*>(AProgram), const_cast<char*>("-platform"), const_cast<char*>(APlatform),
                           nullptr};
    App() = std::make_unique<QApplication>(argc, argv);
  }

  // Qt's own globals made after the application (the GL context store of
  // an xcb window among them) are gone by the time exit handlers would
  // destroy a static application, so it ends with the suite instead.
  static void TearDownTestSuite() { App().reset(); }

  static std::unique_ptr<QApplication>& App()
  {
    static std::unique_ptr<QApplication> app;
    return app;
  }

  // Serves Qt and the pack's GUI queue until done() holds.
  template <typename Pred> bool Serve(Pred done, std::chrono::milliseconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QApplication::processEvents();
      Mediora::CheckSynchronize(10);
      Mediora::MyProcessMessages();
    }
    return true;
  }
};

} // namespace DemoTest
