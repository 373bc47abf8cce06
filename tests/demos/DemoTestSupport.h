// Shared by the demo programs' suites: one Qt application for the forms
// (offscreen unless a suite names another platform), and a loop that serves
// Qt and the pack's GUI queue while a form works.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>

#include "Platform/Threads.h"
#include "Platform/UnitRuntime.h"
#include "Runtime/QxSysUtils.h"

namespace DemoTest {

class TFormSuite : public ::testing::Test {
protected:
  // The one application of the test process, named after the suite, on
  // Qt's offscreen platform unless another is named.
  static void StartQt(const char* AProgram, const char* APlatform = "offscreen")
  {
    ASSERT_TRUE(Mediora::UnitsInitialized());
    static int argc = 3;
    static char* argv[] = {const_cast<char*>(AProgram), const_cast<char*>("-platform"), const_cast<char*>(APlatform),
                           nullptr};
    static QApplication app(argc, argv);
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
