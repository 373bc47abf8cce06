// The logger component: one instance at run time, settings shared through
// the process-wide worker, and a destructor that removes only its own
// handler.
#include <gtest/gtest.h>

#include <memory>

#include "LogTestSupport.h"
#include "Mediora/Runtime/QxLog.h"

using namespace Mediora;
using namespace LogTest;

namespace {

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(PackStarted());
    ResetWorker(*QxLogger());
  }
  void TearDown() override { ResetWorker(*QxLogger()); }
};

TEST_F(LoggerTest, OnlyOneLoggerAtRunTime)
{
  auto first = std::make_unique<TQxLogger>(nullptr);
  try {
    TQxLogger second(nullptr);
    FAIL() << "a second logger was created";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind("Allow creating only one instance of TQxLogger.", 0), 0u) << e.Message;
  }

  // The settings live in the worker: every component's logging follows,
  // and the next logger finds them.
  first->SetLogLevel(llDebug);
  first->SetLogWithTime(false);
  EXPECT_EQ(QxLogger()->LogLevel(), llDebug);
  first.reset();
  TQxLogger next(nullptr);
  EXPECT_EQ(next.LogLevel(), llDebug);
  EXPECT_FALSE(next.LogWithTime());
}

TEST_F(LoggerTest, AnyNumberAtDesignTime)
{
  TComponent form(nullptr);
  form.SetDesigning(true);
  auto a = new TQxLogger(&form);
  auto b = new TQxLogger(&form);
  EXPECT_EQ(form.ComponentCount(), 2);
  (void)a;
  (void)b;
}

TEST_F(LoggerTest, LogsThroughTheWorker)
{
  TRecorder rec;
  TQxLogger logger(nullptr);
  logger.SetName("QxLogger1");
  logger.SetSynchronous(true);
  logger.SetTriggerEventInMainThread(false);
  logger.SetLogWithTime(false);
  logger.SetLogWithThreadID(false);
  logger.SetLogWithLevel(false);
  logger.SetOnLog(rec.Handler());
  EXPECT_TRUE(QxLogger()->OnLog() == rec.Handler());
  logger.Log(&logger, llWarning, "value %d", {7});
  logger.Log(&logger, llDebug, "dropped");
  EXPECT_EQ(rec.Texts(), std::vector<std::string>{"[TQxLogger.QxLogger1] value 7"});
}

TEST_F(LoggerTest, DestroyRemovesOnlyItsOwnHandler)
{
  TQxLogWorker* w = QxLogger();
  TRecorder form1, form2;

  // Its own handler goes with it: later lines reach no freed form.
  {
    TQxLogger logger(nullptr);
    logger.SetOnLog(form1.Handler());
  }
  EXPECT_FALSE(w->OnLog().Assigned());

  // A handler assigned to the worker directly stays, whether the logger
  // never had one or had the same method of another object.
  w->SetOnLog(form2.Handler());
  { TQxLogger logger(nullptr); }
  EXPECT_TRUE(w->OnLog() == form2.Handler());
  {
    TQxLogger logger(nullptr);
    logger.SetOnLog(form1.Handler());
    w->SetOnLog(form2.Handler());
    EXPECT_TRUE(logger.OnLog() == form2.Handler());
  }
  EXPECT_TRUE(w->OnLog() == form2.Handler());
}

} // namespace
