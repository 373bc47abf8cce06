// Both demonstration forms on the X display at their start size and enlarged: every caption and value fits its
// control, no two controls overlap, the anchored controls follow the form's edges, the video panel shows its bevel;
// screenshots of each size are saved into the build tree.
#include "../../demos/dravick/DravickFrm.h"
#include "../../demos/lumbrel/LumbrelFrm.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QStyleOptionComboBox>
#include <QWindow>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "DemoTestSupport.h"
#include "Watchdog.h"

namespace Demo {
namespace {

using TControls = std::vector<std::pair<const char*, QWidget*>>;

// Where an anchored control must be once the form has grown.
struct TFollow {
  const char* Name;
  QWidget* Control;
  QRect Expected;
};

constexpr int CGrowX = 200;
constexpr int CGrowY = 100;

class FormLayout : public DemoTest::TFormSuite {
protected:
  static void SetUpTestSuite()
  {
    // The fonts and window sizes of a desktop: the test's X display.
    if (std::getenv("DISPLAY")) StartQt("layout_test", "xcb");
  }
  void SetUp() override
  {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (scripts/run-tests starts one)";
    Mediora::SetWaveInProvider(&Devices);
  }
  void TearDown() override { Mediora::SetWaveInProvider(nullptr); }

  // Shown on the display, and the display done with it.
  void Show(QWidget& AForm)
  {
    AForm.show();
    ASSERT_TRUE(Serve([&] { return AForm.isVisible() && AForm.windowHandle() && AForm.windowHandle()->isExposed(); },
                      std::chrono::seconds(30)));
    Serve([] { return false; }, std::chrono::milliseconds(200));
  }

  void Resize(QWidget& AForm, QSize ASize)
  {
    AForm.resize(ASize);
    ASSERT_TRUE(Serve([&] { return AForm.size() == ASize; }, std::chrono::seconds(30)));
    Serve([] { return false; }, std::chrono::milliseconds(200));
  }

  static QString Screenshot(QWidget& AForm, const char* AName)
  {
    const QString dir = QString(MEDIORA_TEST_BINARY_DIR) + "/screenshots";
    QDir().mkpath(dir);
    const QString path = QString("%1/%2-%3x%4.png").arg(dir, AName).arg(AForm.width()).arg(AForm.height());
    EXPECT_TRUE(AForm.grab().save(path)) << path.toStdString();
    return path;
  }

  static void ExpectNoOverlap(const TControls& AControls)
  {
    for (size_t i = 0; i < AControls.size(); ++i)
      for (size_t j = i + 1; j < AControls.size(); ++j)
        EXPECT_FALSE(AControls[i].second->geometry().intersects(AControls[j].second->geometry()))
            << AControls[i].first << " overlaps " << AControls[j].first;
  }

  // The text with its control's chrome against the control's size.
  static void ExpectFits(const char* AName, QWidget* AControl)
  {
    const QFontMetrics fm = AControl->fontMetrics();
    QStyle* style = AControl->style();
    const std::string what = std::string(AName) + " (" + std::to_string(AControl->width()) + "x" +
                             std::to_string(AControl->height()) + ")";
    if (auto* combo = qobject_cast<QComboBox*>(AControl)) {
      QStyleOptionComboBox option;
      option.initFrom(combo);
      option.rect = combo->rect();
      const QRect edit = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
      EXPECT_LE(fm.height(), edit.height()) << what;
      // The label is drawn a pixel in from either side of the field.
      for (int i = 0; i < combo->count(); ++i)
        EXPECT_LE(fm.horizontalAdvance(combo->itemText(i)), edit.width() - 2)
            << what << ": \"" << combo->itemText(i).toStdString() << "\"";
    } else if (qobject_cast<QPushButton*>(AControl)) {
      auto* button = static_cast<QPushButton*>(AControl);
      const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
      EXPECT_LE(fm.horizontalAdvance(button->text()) + 2 * margin, button->width())
          << what << ": \"" << button->text().toStdString() << "\"";
      EXPECT_LE(fm.height(), button->height()) << what;
    } else if (auto* button = qobject_cast<QAbstractButton*>(AControl)) {
      // Check boxes and radio buttons: indicator, spacing and text.
      EXPECT_LE(button->sizeHint().width(), button->width()) << what << ": \"" << button->text().toStdString() << "\"";
      EXPECT_LE(button->sizeHint().height(), button->height()) << what;
    } else if (auto* label = qobject_cast<QLabel*>(AControl)) {
      if (label->pixmap().isNull()) {
        const int frame = 2 * (label->frameWidth() + label->margin());
        EXPECT_LE(fm.horizontalAdvance(label->text()) + frame, label->width())
            << what << ": \"" << label->text().toStdString() << "\"";
        EXPECT_LE(fm.height() + frame, label->height()) << what;
      }
    }
  }

  static void ExpectAllFit(const TControls& AControls)
  {
    for (const auto& [name, control] : AControls) ExpectFits(name, control);
  }

  static void ExpectFollow(const std::vector<TFollow>& AFollows)
  {
    for (const TFollow& f : AFollows) {
      const QRect r = f.Control->geometry();
      if (f.Expected.width() > 0)
        EXPECT_EQ(r, f.Expected) << f.Name;
      else
        EXPECT_EQ(r.topLeft(), f.Expected.topLeft()) << f.Name;   // sized to its text
    }
  }

  DemoTest::TOneDevice Devices;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "layout test"};
};

TControls DravickControls(TfrmDravick& f)
{
  return {{"btnOpen", f.btnOpen},     {"btnStart", f.btnStart},     {"btnStop", f.btnStop},
          {"btnPause", f.btnPause},   {"btnResume", f.btnResume},   {"btnWebSite", f.btnWebSite},
          {"btnVideo", f.btnVideo},   {"txtVideo", f.txtVideo},     {"cboLogLevel", f.cboLogLevel},
          {"Label1", f.Label1},       {"Label2", f.Label2},         {"cboSampleRate", f.cboSampleRate},
          {"rdoStereo", f.rdoStereo}, {"rdoMono", f.rdoMono},       {"cboAudioDevices", f.cboAudioDevices},
          {"Label3", f.Label3},       {"txtOutput", f.txtOutput},   {"Image1", f.Image1},
          {"mmoLog", f.mmoLog},       {"lblStatus", f.lblStatus}};
}

TEST_F(FormLayout, DravickFitsAndFollowsItsAnchors)
{
  TfrmDravick form;
  Show(form);
  const QSize start(660, 407);
  ASSERT_EQ(form.size(), start);
  // Every level of the log list shows whole, the first sample rate is on.
  EXPECT_EQ(form.cboSampleRate->currentText(), "44100");
  EXPECT_EQ(form.cboAudioDevices->currentText(), "0=Test microphone");
  form.ChooseVideo("/home/user/clip.mp4");
  form.ChooseOutput("/home/user/clip+wave_capture.mp4");
  EXPECT_EQ(form.txtVideo->text(), "/home/user/clip.mp4");
  EXPECT_EQ(form.txtOutput->text(), "/home/user/clip+wave_capture.mp4");
  Serve([] { return false; }, std::chrono::milliseconds(100));
  const TControls controls = DravickControls(form);
  ExpectNoOverlap(controls);
  ExpectAllFit(controls);
  Screenshot(form, "dravick");

  // Names longer than their room are shortened in the middle and kept
  // whole in the tip; the task still gets them whole.
  const QString longVideo = "/home/user/" + QString(60, 'v') + "/the video.mp4";
  const QString longOutput = "/home/user/" + QString(90, 'o') + "/the output.mp4";
  form.ChooseVideo(longVideo);
  form.ChooseOutput(longOutput);
  EXPECT_TRUE(form.txtVideo->text().endsWith("the video.mp4")) << form.txtVideo->text().toStdString();
  EXPECT_NE(form.txtVideo->text(), longVideo);
  EXPECT_EQ(form.txtVideo->toolTip(), longVideo);
  EXPECT_EQ(form.txtOutput->toolTip(), longOutput);
  EXPECT_EQ(form.FVideoFileName, longVideo);
  EXPECT_EQ(form.FSaveFileName, longOutput);
  ExpectNoOverlap(controls);
  ExpectAllFit(controls);
  Screenshot(form, "dravick-long-names");

  Resize(form, start + QSize(CGrowX, CGrowY));
  ExpectFollow({{"mmoLog", form.mmoLog, QRect(8, 104, 642 + CGrowX, 272 + CGrowY)},
                {"lblStatus", form.lblStatus, QRect(8, 385 + CGrowY, 0, 0)},
                // Not anchored to the right or bottom: stays.
                {"Image1", form.Image1, QRect(459, 8, 191, 90)},
                {"btnWebSite", form.btnWebSite, QRect(378, 8, 74, 25)}});
  ExpectNoOverlap(controls);
  ExpectAllFit(controls);
  Screenshot(form, "dravick");
}

TEST_F(FormLayout, LumbrelFitsFollowsItsAnchorsAndShowsItsPanel)
{
  TfrmLumbrel form;
  Show(form);
  const QSize start(607, 380);
  ASSERT_EQ(form.size(), start);
  const TControls controls = {{"Panel1", form.Panel1},       {"lblStatus", form.lblStatus}, {"btnOpen", form.btnOpen},
                              {"btnPause", form.btnPause},   {"btnRecord", form.btnRecord}, {"btnStop", form.btnStop},
                              {"btnWebSite", form.btnWebSite}, {"chkMute", form.chkMute}};
  // The position as it shows while playing, and every caption of a recording.
  form.lblStatus->setText(QString::fromStdString(FormatPosition(3723500000)));
  form.lblStatus->adjustSize();
  form.btnRecordClick();
  for (int i = 0; i < 4; ++i) {
    form.Timer1Timer();
    ExpectFits("btnRecord", form.btnRecord);
  }
  form.btnRecordClick();
  form.Timer1Timer();
  Serve([] { return false; }, std::chrono::milliseconds(100));
  ExpectNoOverlap(controls);
  ExpectAllFit(controls);

  // Before anything plays the panel is seen by its bevel: its edge is drawn
  // in other colours than its face.
  const QImage shot = QImage(Screenshot(form, "lumbrel"));
  ASSERT_FALSE(shot.isNull());
  const QRect panel = form.Panel1->geometry();
  const QRgb face = shot.pixel(panel.center());
  EXPECT_NE(shot.pixel(panel.left(), panel.center().y()), face);
  EXPECT_NE(shot.pixel(panel.right(), panel.center().y()), face);
  EXPECT_NE(shot.pixel(panel.center().x(), panel.top()), face);
  EXPECT_NE(shot.pixel(panel.center().x(), panel.bottom()), face);
  EXPECT_NE(shot.pixel(panel.left(), panel.center().y()), shot.pixel(panel.right(), panel.center().y()))
      << "a raised edge is light at the top left and dark at the bottom right";

  // A message in the panel fills it as it grows.
  form.Panel1Caption->setText("Load library libavutil.so.57 error(#2): no such file");
  Resize(form, start + QSize(CGrowX, CGrowY));
  const int row = 347 + CGrowY;
  ExpectFollow({{"Panel1", form.Panel1, QRect(8, 8, 591 + CGrowX, 333 + CGrowY)},
                {"lblStatus", form.lblStatus, QRect(444, 352 + CGrowY, 0, 0)},
                {"btnOpen", form.btnOpen, QRect(8, row, 74, 25)},
                {"btnPause", form.btnPause, QRect(82, row, 74, 25)},
                {"btnRecord", form.btnRecord, QRect(156, row, 74, 25)},
                {"btnStop", form.btnStop, QRect(230, row, 74, 25)},
                {"btnWebSite", form.btnWebSite, QRect(304, row, 74, 25)},
                {"chkMute", form.chkMute, QRect(385, 351 + CGrowY, 0, 0)}});
  EXPECT_EQ(form.Panel1Caption->geometry(), form.Panel1->contentsRect());
  ExpectNoOverlap(controls);
  ExpectAllFit(controls);
  ExpectFits("Panel1Caption", form.Panel1Caption);
  Screenshot(form, "lumbrel");
}

} // namespace
} // namespace Demo
