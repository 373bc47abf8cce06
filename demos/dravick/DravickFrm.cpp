/*
 * Records live sound over the video of a chosen file by turning the form's controls into one
 * encoder task. The buttons enforce the order: choosing a video enables Output, which loads the
 * libraries and picks the target, and that enables Start. Start probes the file with the decoder,
 * builds a command line and hands it to the encoder. From then on the encoder's events drive the
 * preview, the status line and the return to idle buttons. Closing the form and destroying it run
 * the same shutdown.
 */
#include "DravickFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <chrono>

#include "../common/FormLook.h"
#include "../common/QtPack.h"
#include "Mediora/Components/QxGDICapture.h"
#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Shell.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Demo {

using namespace Mediora;

namespace {

const char* const CVideoFilter =
    "Video Files (*.3gp *.asf *.avi *.avm *.avs *.dat *.flv *.mkv *.mov *.mp4 *.mpeg *.mpg *.nsv *.ogm *.rm *.rmvb "
    "*.tp *.ts *.vob *.wmv *.3GP *.ASF *.AVI *.AVM *.AVS *.DAT *.FLV *.MKV *.MOV *.MP4 *.MPEG *.MPG *.NSV *.OGM *.RM "
    "*.RMVB *.TP *.TS *.VOB *.WMV)";
const QColor CSkyBlue(0xA6, 0xCA, 0xF0);
// Room left between a file name and the control to its right.
constexpr int CGap = 4;

QLabel* Text(QWidget* parent, const char* caption, int x, int y, bool bevel)
{
  auto* l = new QLabel(caption, parent);
  l->move(x, y);
  if (bevel) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  l->adjustSize();
  return l;
}

// setStyle leaves ownership with the caller, so the lists can share one style object, which the
// application deletes.
QComboBox* DropDown(QWidget* parent, int x, int y, int w, const QStringList& items)
{
  auto* c = new QComboBox(parent);
  c->setStyle(TDropDownStyle::Instance());
  c->setGeometry(x, y, w, 21);
  c->addItems(items);
  return c;
}

QRadioButton* Radio(QWidget* parent, const char* caption, int x, int y)
{
  auto* r = new QRadioButton(caption, parent);
  r->move(x, y);
  r->adjustSize();
  return r;
}

// The file name whole when it fits before ARight, else shortened in the
// middle; the whole name is the tip.
void ShowFileName(QLabel* ALabel, const QString& AFileName, int ARight)
{
  // Frame and margin count on both sides. For txtVideo at x 101 with a one-pixel bevel and ARight
  // 374, the text gets 374 - 101 - 2 = 271 pixels.
  const int frame = 2 * ALabel->frameWidth() + 2 * ALabel->margin();
  const int room = ARight - ALabel->x() - frame;
  ALabel->setText(ALabel->fontMetrics().elidedText(AFileName, Qt::ElideMiddle, room));
  ALabel->setToolTip(AFileName);
  ALabel->adjustSize();
  if (ALabel->x() + ALabel->width() > ARight) ALabel->resize(ARight - ALabel->x(), ALabel->height());
}

} // namespace

// Follows ffmpeg's order, where options stand before the -i they apply to and the output comes
// last: the video file is input 0, the capture device input 1.
std::string CaptureCommandLine(const TCaptureChoice& c)
{
  // -re reads the file at its own frame rate, so that its video keeps pace with the live sound.
  std::string cmd = "-re -i \"" + c.VideoFile + "\"";
  cmd += " -f gdicapture -pause_pointer " + c.PauseFlag + " -ar " + c.SampleRate + " -ac " + (c.Stereo ? "2" : "1") +
         " -sample_fmt s16";
  cmd += " -re";
  // The id is the part before the equals sign: "2=Line In" gives audio=2. Without a device the id
  // is -1.
  cmd += c.DeviceLine.empty() ? std::string(" -i audio=-1")
                              : " -i audio=" + c.DeviceLine.substr(0, c.DeviceLine.find('='));
  cmd += " -c:a aac -b:a 128k -ar 44100";
  cmd += " -c:v mpeg4 -s 320x240 -b:v 320k";
  cmd += " " + Format("-map 0:%d -map 1:%d", {c.VideoStream, 0});
  cmd += " -y \"" + c.OutputFile + "\"";
  return cmd;
}

// Five buttons begin disabled, so that a video has to be chosen first. The encoder's handlers and
// ShowWarning are in place before a task can run.
TfrmDravick::TfrmDravick()
{
  resize(660, 407);
  setFont(FormFont());
  btnOpen = Button(this, "Output", 8, 8, false);
  btnStart = Button(this, "Start", 82, 8, false);
  btnStop = Button(this, "Stop", 156, 8, false);
  btnPause = Button(this, "Pause", 230, 8, false);
  btnResume = Button(this, "Resume", 304, 8, false);
  btnWebSite = Button(this, "Web Site", 378, 8);
  btnVideo = Button(this, "Video", 8, 37);
  txtVideo = Text(this, "-", 101, 43, true);
  cboLogLevel = DropDown(this, 378, 39, 57,
                         {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"});
  cboLogLevel->setToolTip("LogLevel");
  // Row 5 is Info. Qt emits activated for the user's choices and not for this call, so
  // cboLogLevelChange does not run here.
  cboLogLevel->setCurrentIndex(5);
  Label1 = Text(this, "Wave", 8, 66, false);
  Label2 = Text(this, "Sample Rate", 45, 66, false);
  cboSampleRate = DropDown(this, 115, 63, 58, {"44100", "22050", "11025", "8000"});
  rdoStereo = Radio(this, "Stereo", 180, 65);
  rdoStereo->setChecked(true);
  rdoMono = Radio(this, "Mono", 241, 65);
  cboAudioDevices = DropDown(this, 295, 63, 158, {});
  Label3 = Text(this, "Output", 8, 85, false);
  txtOutput = Text(this, "-", 47, 84, true);
  Image1 = new QLabel(this);
  Image1->setGeometry(459, 8, 191, 90);
  mmoLog = new QPlainTextEdit(this);
  mmoLog->setGeometry(8, 104, 642, 272);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  lblStatus = Text(this, "Status", 8, 385, false);
  // TAnchors takes the form's present size and the controls' present geometry as the design, so
  // both have to be set by now.
  auto* anchors = new TAnchors(this);
  anchors->Add(mmoLog, CAllSides);
  anchors->Add(lblStatus, CLeftBottom);

  connect(btnOpen, &QPushButton::clicked, [this] { btnOpenClick(); });
  connect(btnStart, &QPushButton::clicked, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, [this] { btnStopClick(); });
  connect(btnPause, &QPushButton::clicked, [this] { btnPauseClick(); });
  connect(btnResume, &QPushButton::clicked, [this] { btnResumeClick(); });
  connect(btnWebSite, &QPushButton::clicked, [this] { btnWebSiteClick(); });
  connect(btnVideo, &QPushButton::clicked, [this] { btnVideoClick(); });
  connect(cboLogLevel, QOverload<int>::of(&QComboBox::activated), [this](int i) { cboLogLevelChange(i); });
  connect(cboAudioDevices, QOverload<int>::of(&QComboBox::currentIndexChanged), [this] { ShowAudioDeviceTip(); });

  QxEncoder.SetOnPreviewBitmap(TEncPreviewBitmapEvent(this, &TfrmDravick::QxEncoderPreviewBitmap));
  QxEncoder.SetOnProgress(TEncProgressEvent(this, &TfrmDravick::QxEncoderProgress));
  QxEncoder.SetOnTerminate(TTerminateEvent(this, &TfrmDravick::QxEncoderTerminate));
  QxLogger.SetOnLog(TLogEvent(this, &TfrmDravick::QxLoggerLog));
  ShowWarning = [this](const QString& text) { QMessageBox::warning(this, QApplication::applicationName(), text); };
  FormCreate();
  btnVideo->setFocus();
}

TfrmDravick::~TfrmDravick() { CloseQuery(); }

void TfrmDravick::FormCreate()
{
  QApplication::setApplicationName(QString::fromStdString(Format("Demo of QxEncoder %s", {QxEncoder.Version()})));
  setWindowTitle(QString::fromStdString(Format("Demo of QxEncoder %s (Dravick) - Nembrakit", {QxEncoder.Version()})));
  WebSite = ChooseWebSite();
  mmoLog->setPlainText(QString::fromStdString(WebSite + "\n\n"));
  btnWebSite->setToolTip(QString::fromStdString(WebSite));
  QPixmap sky(Image1->size());
  sky.fill(CSkyBlue);
  Image1->setPixmap(sky);
  TStringList devices;
  GetWaveInDevices(&devices);
  for (int i = 0; i < devices.Count(); ++i) cboAudioDevices->addItem(QString::fromStdString(devices.Strings(i)));
  if (cboAudioDevices->count() > 0) cboAudioDevices->setCurrentIndex(0);
  ShowAudioDeviceTip();
  TQxBaseComponent::DisableFPUExceptions();
}

// The closed list shows what fits its narrow width: the whole name of the
// chosen device is its tip.
void TfrmDravick::ShowAudioDeviceTip() { cboAudioDevices->setToolTip(cboAudioDevices->currentText()); }

// Drops the encoder's handlers first, so that no progress, preview or warning box reaches a form
// on its way out; the logger stays connected until the end. The result is true whatever becomes of
// the task, so closing is not refused.
bool TfrmDravick::CloseQuery()
{
  QxEncoder.SetOnProgress({});
  QxEncoder.SetOnTerminate({});
  QxEncoder.SetOnPreviewBitmap({});
  QxEncoder.Stop(true);
  // The stopped task keeps its inputs open, the wave-in device and the pause
  // flag among them, until it is freed. Its final event may still be on its
  // way through the GUI queue.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The Qt loop does not run meanwhile, so this loop serves the GUI queue itself, or the final
  // event could not arrive. A task still working after five seconds is not cleared here.
  while (QxEncoder.Working() && !QxEncoder.Terminated() && std::chrono::steady_clock::now() < limit)
    CheckSynchronize(10);
  if (!QxEncoder.Working() || QxEncoder.Terminated()) QxEncoder.ClearTasks();
  QxLogger.SetOnLog({});
  return true;
}

void TfrmDravick::closeEvent(QCloseEvent* AEvent)
{
  if (CloseQuery())
    AEvent->accept();
  else
    AEvent->ignore();
}

void TfrmDravick::Log(const std::string& AText) { mmoLog->appendPlainText(QString::fromStdString(AText)); }

void TfrmDravick::btnVideoClick()
{
  const QString name = QFileDialog::getOpenFileName(this, QString(), QString(), CVideoFilter);
  if (!name.isEmpty()) ChooseVideo(name);
}

void TfrmDravick::ChooseVideo(const QString& AFileName)
{
  FVideoFileName = AFileName;
  ShowFileName(txtVideo, AFileName, cboLogLevel->x() - CGap);
  btnOpen->setEnabled(QFileInfo::exists(AFileName));
}

// Registers the capture input after a successful load, since the command line names it with -f
// gdicapture. A failed load is logged and tried again at the next click; once loaded, later calls
// return at once.
bool TfrmDravick::LoadLibraries()
{
  if (QxEncoder.AVLibLoaded()) return true;
  if (!QxEncoder.LoadAVLib(ExePath() + "LibAV")) {
    Log(QxEncoder.LastErrMsg());
    return false;
  }
  register_gdicapture();
  return true;
}

void TfrmDravick::btnOpenClick()
{
  if (!LoadLibraries()) return;
  // The first suggestion is the video's name without its last extension: "clip.v2.mkv" gives
  // "clip.v2+wave_capture.mp4".
  if (FSaveFileName.isEmpty())
    FSaveFileName = QFileInfo(FVideoFileName).completeBaseName() + "+wave_capture.mp4";
  QFileDialog dialog(this, QString(), FSaveFileName, "MP4 format(*.mp4)");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("mp4");
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    ChooseOutput(dialog.selectedFiles().first());
}

// The one place that enables Start. QxEncoderTerminate leaves Start disabled, so a further run
// needs its output confirmed again.
void TfrmDravick::ChooseOutput(const QString& AFileName)
{
  FSaveFileName = AFileName;
  ShowFileName(txtOutput, AFileName, Image1->x() - CGap);
  btnStart->setEnabled(true);
  btnStart->setFocus();
}

void TfrmDravick::btnStartClick()
{
  QxEncoder.ClearTasks();
  // The decoder opens the file just to log its details and find the video stream, and closes it
  // before the encoder gets the same file. A failure returns before a button has changed, so the
  // user can pick another file.
  if (!QxDecoder.LoadFile(FVideoFileName.toStdString())) {
    Log("");
    Log("***Video file open error: " + QxDecoder.LastErrMsg());
    Log("");
    return;
  }
  Log(QxDecoder.FileInfoText());
  const int v = QxDecoder.FirstVideoStreamIndex();
  QxDecoder.CloseFile();
  if (v < 0) {
    Log("");
    Log("***No video stream");
    Log("");
    return;
  }
  // A run stopped while paused leaves the flag at 1, which must not carry over to this one.
  FCapturePaused = 0;
  TCaptureChoice choice;
  choice.VideoFile = FVideoFileName.toStdString();
  choice.VideoStream = v;
  // A command line carries text, not pointers: the flag goes in as the number of its registration,
  // FPauseFlag.
  choice.PauseFlag = ObjectNumberText(&FCapturePaused);
  choice.SampleRate = cboSampleRate->currentText().toStdString();
  choice.Stereo = rdoStereo->isChecked();
  choice.DeviceLine = cboAudioDevices->count() > 0 ? cboAudioDevices->currentText().toStdString() : "";
  choice.OutputFile = FSaveFileName.toStdString();
  if (QxEncoder.AddTask(CaptureCommandLine(choice)) < 0) {
    Log("");
    Log("***Add task error: " + QxEncoder.LastErrMsg());
    Log("");
    return;
  }
  Log("");
  Log("***Ready to go!");
  Log("");
  // The buttons change before Start, so that QxEncoderTerminate has the last word even when the
  // task fails at once.
  for (QPushButton* b : {btnOpen, btnStart, btnResume, btnVideo}) b->setEnabled(false);
  btnStop->setEnabled(true);
  btnPause->setEnabled(true);
  btnStop->setFocus();
  QxEncoder.SetPreviewBitmap(true);
  QxEncoder.Start(1);
}

void TfrmDravick::btnStopClick()
{
  btnStop->setEnabled(false);
  QxEncoder.Stop(true);
}

void TfrmDravick::btnPauseClick()
{
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  QxEncoder.Pause();
  // The capture input's threads read the flag while this one writes it, hence the atomic store.
  __atomic_store_n(&FCapturePaused, 1, __ATOMIC_RELEASE);
}

void TfrmDravick::btnResumeClick()
{
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  QxEncoder.Resume();
  __atomic_store_n(&FCapturePaused, 0, __ATOMIC_RELEASE);
}

void TfrmDravick::btnWebSiteClick()
{
  OpenWebAddress(LowerCase(WebSite + GetWebQuery(QApplication::applicationFilePath().toStdString())));
}

// The row number is cast to TLogLevel, so the captions in the constructor must keep the order of
// that type's values.
void TfrmDravick::cboLogLevelChange(int AIndex) { QxLogger.SetLogLevel(static_cast<TLogLevel>(AIndex)); }

// Stretches the bitmap over the whole preview, whatever its proportions. An empty bitmap, or one
// neither 24 nor 32 bits deep, leaves the last picture in place.
void TfrmDravick::QxEncoderPreviewBitmap(TObject*, const TPreviewInfo& APreviewInfo)
{
  const QImage image = ImageOf(APreviewInfo.Bitmap);
  if (image.isNull()) return;
  QPixmap pixmap(Image1->size());
  QPainter painter(&pixmap);
  painter.drawImage(pixmap.rect(), image);
  painter.end();
  Image1->setPixmap(pixmap);
}

void TfrmDravick::QxEncoderProgress(TObject*, PProgressInfo p)
{
  lblStatus->setText(QString::fromStdString(Format("Frame number: %d; FPS: %d; Size: %d; Time: %d",
                                                   {p->FrameNumber, p->FPS, p->CurrentSize, p->CurrentDuration})));
  lblStatus->adjustSize();
}

void TfrmDravick::QxEncoderTerminate(TObject*, const TTerminateInfo& ATerminateInfo)
{
  // A negative index marks the end of the whole run; the end of a single task leaves the buttons
  // alone.
  if (ATerminateInfo.TaskIndex < 0) {
    btnOpen->setEnabled(true);
    btnVideo->setEnabled(true);
    for (QPushButton* b : {btnStart, btnStop, btnPause, btnResume}) b->setEnabled(false);
  }
  // Comes last because the message box runs its own event loop: the buttons are right before it
  // opens.
  if (ATerminateInfo.Exception) ShowWarning(QString::fromStdString(ATerminateInfo.ExceptionMsg));
}

// Strips the closing line ends, since Log starts a new paragraph anyway: "done\r\n" appears as
// "done" with no blank line after it.
void TfrmDravick::QxLoggerLog(TObject*, TThreadID, TLogLevel, const std::string& ALogMsg)
{
  // Lines end with a line feed already.
  std::string text = ALogMsg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Log(text);
}

} // namespace Demo
