/*
 * Plays a media file inside a panel and records what is played into a new MP4 file beside it.
 * While recording, the player's audio and frame hooks write into two ring buffers, and the encoder
 * task pulls from them through the adapters FIA and WIA, named by number in its command line.
 * FRecordState steers this: -1 is idle, 0 asked for but waiting for a file, 1 recording, 2 ending.
 * Ending closes the rings for writing and lets the task drain them; its final event leads to
 * FinishRecording, which makes everything ready for the next recording. Closing the form waits for
 * that event too.
 */
#include "LumbrelFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "../common/FormLook.h"
#include "../common/QtPack.h"
#include "Mediora/Platform/Shell.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Demo {

using namespace Mediora;

namespace {

// The captions are padded to nine characters each, so that the word hardly moves as Timer1Timer
// steps through the dots.
const char* const CRecordCaptions[4] = {"Record   ", "Record.  ", "Record.. ", "Record..."};

const char* const CMediaFilter =
    "Video/Audio/Picture Files (*.3gp *.asf *.avi *.avm *.avs *.dat *.flv *.mkv *.mov *.mp4 *.mpeg *.mpg *.nsv "
    "*.ogm *.rm *.rmvb *.tp *.ts *.vob *.wmv *.aac *.ac3 *.ape *.dts *.flac *.m4a *.mka *.mp2 *.mp3 *.mpa *.mpc "
    "*.ofr *.ogg *.ra *.tta *.wav *.wma *.bmp *.gif *.jpeg *.jpg *.png);;"
    "Video Files (*.3gp *.asf *.avi *.avm *.avs *.dat *.flv *.mkv *.mov *.mp4 *.mpeg *.mpg *.nsv *.ogm *.rm *.rmvb "
    "*.tp *.ts *.vob *.wmv);;"
    "Audio Files (*.aac *.ac3 *.ape *.dts *.flac *.m4a *.mka *.mp2 *.mp3 *.mpa *.mpc *.ofr *.ogg *.ra *.tta *.wav "
    "*.wma);;"
    "Picture Files (*.bmp *.gif *.jpeg *.jpg *.png);;All Files (*)";

// A folder or device of that name counts as existing too, so GetNewFileName passes over it.
bool FileExists(const std::string& APath)
{
  struct stat st {};
  return stat(APath.c_str(), &st) == 0;
}

// Bytes of a yuv420p picture packed without padding.
int PackedYUVSize(int w, int h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); }

} // namespace

// Looks for a name not yet taken: "/v/clip.mkv" gives "/v/clip_(new).mp4", then
// "/v/clip_(new_1).mp4" and so on. A dot before the last slash belongs to a folder, so "/v.1/clip"
// keeps its whole name as the base.
std::string GetNewFileName(const std::string& AFileName, const std::string& AExt)
{
  const size_t slash = AFileName.find_last_of('/');
  const size_t dot = AFileName.find_last_of('.');
  const std::string base =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? AFileName.substr(0, dot) : AFileName;
  std::string name = base + "_(new)" + AExt;
  for (int n = 1; FileExists(name); ++n) name = base + "_(new_" + std::to_string(n) + ")" + AExt;
  return name;
}

// Takes microseconds and cuts off what is below a millisecond: 3723456789 is 3723 whole seconds
// and 456789 microseconds, shown as "01:02:03.456".
std::string FormatPosition(int64_t APTS)
{
  const int64_t seconds = APTS / 1000000;
  return Format("%.2d:%.2d:%.2d.%.3d", {seconds / 60 / 60, (seconds / 60) % 60, seconds % 60,
                                         (APTS % 1000000) * 1000 / 1000000});
}

// An input whose width or channel count is zero or less is left out, so a file with just sound or
// just pictures gives one input. The yuv420p named here must stay the layout QxPlayerFrameHook
// writes, as the adapter passes on bare bytes.
std::string RecordCommandLine(int AVideoWidth, int AVideoHeight, const std::string& AFrameInput, int AAudioChannels,
                              int AAudioSampleRate, const std::string& AWaveInput, const std::string& AOutput)
{
  std::string cmd;
  if (AVideoWidth > 0)
    cmd = Format("-f frameinput -input_type yuv -pix_fmt yuv420p -video_size %dx%d -i %s",
                 {AVideoWidth, AVideoHeight, AFrameInput});
  if (AAudioChannels > 0)
    cmd += " " +
           Format("-f waveinput -ac %d -ar %d -sample_fmt s16 -i %s", {AAudioChannels, AAudioSampleRate, AWaveInput});
  return cmd + " -y \"" + AOutput + "\"";
}

TfrmLumbrel::TfrmLumbrel()
{
  resize(607, 380);
  setFont(FormFont());
  // The player draws into this panel's own X window; a raised bevel shows
  // the panel before anything plays.
  Panel1 = new QFrame(this);
  Panel1->setGeometry(8, 8, 591, 333);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setAttribute(Qt::WA_NativeWindow);
  Panel1->setAutoFillBackground(true);
  Panel1Caption = new QLabel(Panel1);
  Panel1Caption->setAlignment(Qt::AlignCenter);
  Panel1Caption->setWordWrap(true);
  auto* caption = new QVBoxLayout(Panel1);
  caption->setContentsMargins(0, 0, 0, 0);
  caption->addWidget(Panel1Caption);
  lblStatus = new QLabel(this);
  lblStatus->move(444, 352);
  lblStatus->adjustSize();
  btnOpen = Button(this, "Open", 8, 347);
  btnPause = Button(this, "Pause", 82, 347);
  btnRecord = Button(this, "Record", 156, 347);
  btnStop = Button(this, "Stop", 230, 347);
  btnWebSite = Button(this, "Web Site", 304, 347);
  chkMute = new QCheckBox("Mute", this);
  chkMute->move(385, 351);
  chkMute->adjustSize();
  // The check box stays with the buttons' row, under the growing panel.
  auto* anchors = new TAnchors(this);
  anchors->Add(Panel1, CAllSides);
  for (QWidget* w :
       std::initializer_list<QWidget*>{lblStatus, btnOpen, btnPause, btnRecord, btnStop, btnWebSite, chkMute})
    anchors->Add(w, CLeftBottom);

  connect(btnOpen, &QPushButton::clicked, [this] { btnOpenClick(); });
  connect(btnPause, &QPushButton::clicked, [this] { btnPauseClick(); });
  connect(btnRecord, &QPushButton::clicked, [this] { btnRecordClick(); });
  connect(btnStop, &QPushButton::clicked, [this] { btnStopClick(); });
  connect(btnWebSite, &QPushButton::clicked, [this] { btnWebSiteClick(); });
  connect(chkMute, &QCheckBox::clicked, [this] { chkMuteClick(); });
  Timer1.setInterval(500);
  connect(&Timer1, &QTimer::timeout, [this] { Timer1Timer(); });
  Timer1.start();
  FEndLimit.setSingleShot(true);
  FEndLimit.setInterval(std::chrono::seconds(10));
  // The fallback for a task that has not ended ten seconds after StopRecording closed the rings.
  connect(&FEndLimit, &QTimer::timeout, [this] { QxEncoder.Stop(false); });

  QxPlayer.SetOnAudioHook(TAudioHookEvent(this, &TfrmLumbrel::QxPlayerAudioHook));
  QxPlayer.SetOnFileOpen(TFileOpenEvent(this, &TfrmLumbrel::QxPlayerFileOpen));
  QxPlayer.SetOnFrameHook(TFrameHookEvent(this, &TfrmLumbrel::QxPlayerFrameHook));
  QxPlayer.SetOnOpenFailed(TNotifyEvent(this, &TfrmLumbrel::QxPlayerOpenFailed));
  QxPlayer.SetOnPosition(TPositionEvent(this, &TfrmLumbrel::QxPlayerPosition));
  QxPlayer.SetOnState(TPlayStateEvent(this, &TfrmLumbrel::QxPlayerState));
  FIA.SetOnReadFrameYUV(TReadFrameDataEvent(this, &TfrmLumbrel::FIAReadFrameYUV));
  WIA.SetOnReadWaveData(TReadWaveDataEvent(this, &TfrmLumbrel::WIAReadWaveData));
  QxEncoder.SetOnTerminate(TTerminateEvent(this, &TfrmLumbrel::QxEncoderTerminate));
  ShowWarning = [this](const QString& text) { QMessageBox::warning(this, "Error", text); };
  FormCreate();
}

// The recording ends first, while the player, the rings and the adapters still exist. The player
// is stopped before FreePicture, because its frame hook works on the buffers freed there.
TfrmLumbrel::~TfrmLumbrel()
{
  WaitForRecordingEnd();
  DetachPlayer();
  QxPlayer.Stop(true);
  FreePicture();
}

void TfrmLumbrel::FormCreate()
{
  QApplication::setApplicationName(QString::fromStdString(Format("Demo of QxPlayer %s", {QxPlayer.Version()})));
  setWindowTitle(QString::fromStdString(Format("Demo of QxPlayer %s (Lumbrel) - Nembrakit", {QxPlayer.Version()})));
  WebSite = ChooseWebSite();
  btnWebSite->setToolTip(QString::fromStdString(WebSite));
  // Readers of an empty ring return at once.
  FAudioBuffer.SetWaitForData(false);
  FVideoBuffer.SetWaitForData(false);
  FStartPTS = AV_NOPTS_VALUE;
  // For the sizes, -1 means that no file is open, while QxPlayerFileOpen sets 0 for an open file
  // without such a stream. For the state, -1 is idle.
  FRecordState = FAudioChannels = FAudioSampleRate = FVideoWidth = FVideoHeight = -1;
  TQxBaseComponent::DisableFPUExceptions();
}

// Refuses to close while a recording is being finished, and notes the wish so that FinishRecording
// closes the form afterwards. A recording still waiting for a file is just dropped, and closing
// goes ahead.
bool TfrmLumbrel::CloseQuery()
{
  StopRecording();
  if (FRecordState == 2) {
    FCloseWhenEnded = true;
    return false;
  }
  DetachPlayer();
  return true;
}

void TfrmLumbrel::DetachPlayer()
{
  QxPlayer.SetOnPosition({});
  QxPlayer.SetOnState({});
  QxPlayer.SetOnAudioHook({});
  QxPlayer.SetOnFrameHook({});
}

void TfrmLumbrel::closeEvent(QCloseEvent* AEvent)
{
  if (CloseQuery())
    AEvent->accept();
  else
    AEvent->ignore();
}

void TfrmLumbrel::FreePicture()
{
  // The bound functions are null until the libraries are loaded, as in a form that never opened a
  // file. av_freep also sets the pointer to null, which makes PackPicture allocate anew.
  if (Mediora::Bound::av_freep) {
    Mediora::Bound::av_freep(&FPicture);
    Mediora::Bound::av_freep(&FPictureBuffer);
  }
  FPictureWidth = FPictureHeight = 0;
  if (FScaler && Mediora::Bound::sws_freeContext) Mediora::Bound::sws_freeContext(FScaler);
  FScaler = nullptr;
}

bool TfrmLumbrel::LoadLibraries()
{
  if (!QxPlayer.AVLibLoaded() && !QxPlayer.LoadAVLib(ExePath() + "LibAV")) {
    Panel1Caption->setText(QString::fromStdString(QxPlayer.LastErrMsg()));
    return false;
  }
  if (!QxEncoder.AVLibLoaded() && !QxEncoder.LoadAVLib(ExePath() + "LibAV")) {
    Panel1Caption->setText(QString::fromStdString(QxEncoder.LastErrMsg()));
    return false;
  }
  // RecordCommandLine names these two inputs with -f, so they are registered before a recording
  // can start.
  register_frameinput();
  register_waveinput();
  return true;
}

void TfrmLumbrel::btnOpenClick()
{
  if (!LoadLibraries()) return;
  const QString name = QFileDialog::getOpenFileName(this, QString(), QString(), CMediaFilter);
  if (!name.isEmpty()) OpenFile(name);
}

void TfrmLumbrel::OpenFile(const QString& AFileName)
{
  Panel1Caption->clear();
  QxPlayer.TryOpen(AFileName.toStdString(), static_cast<HWND>(Panel1->winId()), "");
}

void TfrmLumbrel::btnPauseClick() { QxPlayer.TogglePause(); }

void TfrmLumbrel::btnRecordClick()
{
  if (FRecordState < 0)
    StartRecording();
  else if (FRecordState < 2)
    StopRecording();
}

void TfrmLumbrel::btnStopClick()
{
  // A running recording is not ended here but in QxPlayerState, when the player reports psStop.
  QxPlayer.Stop(true);
  Panel1->update();
}

void TfrmLumbrel::btnWebSiteClick()
{
  OpenWebAddress(LowerCase(WebSite + GetWebQuery(QApplication::applicationFilePath().toStdString())));
}

void TfrmLumbrel::chkMuteClick() { QxPlayer.SetMute(chkMute->isChecked()); }

void TfrmLumbrel::QxPlayerPosition(TObject*, int64_t APTS)
{
  lblStatus->setText(QString::fromStdString(FormatPosition(APTS)));
  lblStatus->adjustSize();
}

// Keeps the stream sizes that RecordCommandLine will need, with 0 for a missing stream. A
// recording asked for before a file was open starts at the end, once the sizes are known.
void TfrmLumbrel::QxPlayerFileOpen(TObject*, int64_t, int, int, int&, int&)
{
  const int v = QxPlayer.VideoStreamIndex();
  if (v < 0) {
    FVideoWidth = FVideoHeight = 0;
  } else {
    const TVideoStreamInfo info = QxPlayer.Decoder()->GetVideoStreamInfos(v);
    FVideoWidth = info.Width;
    FVideoHeight = info.Height;
  }
  const int a = QxPlayer.AudioStreamIndex();
  if (a < 0) {
    FAudioChannels = FAudioSampleRate = 0;
  } else {
    const TAudioStreamInfo info = QxPlayer.Decoder()->GetAudioStreamInfos(a);
    FAudioChannels = info.Channels;
    FAudioSampleRate = info.SampleRate;
  }
  if (FRecordState == 0) StartRecording();
}

void TfrmLumbrel::QxPlayerState(TObject*, TPlayState APlayState)
{
  if (APlayState != TPlayState::psStop) return;
  // Back to "no file open", so that a recording asked for from now on waits for the next file.
  FAudioChannels = FAudioSampleRate = FVideoWidth = FVideoHeight = -1;
  StopRecording();
}

void TfrmLumbrel::QxPlayerOpenFailed(TObject*)
{
  Panel1Caption->setText(QString::fromStdString(QxPlayer.LastErrMsg()));
}

void TfrmLumbrel::StartRecording()
{
  if (FRecordState > 0) return;
  FRecordState = 0;
  if (FAudioChannels <= 0 && FVideoWidth <= 0) return;   // starts from the file-open event
  QxEncoder.ClearTasks();
  FRecordFile = GetNewFileName(QxPlayer.FileName(), ".mp4");
  FRecordFed = false;
  const std::string cmd = RecordCommandLine(FVideoWidth, FVideoHeight, ObjectNumberText(&FIA), FAudioChannels,
                                            FAudioSampleRate, ObjectNumberText(&WIA), FRecordFile);
  if (QxEncoder.AddTask(cmd) < 0) {
    ShowWarning(QString::fromStdString("***Failed to record: " + QxEncoder.LastErrMsg()));
    return;
  }
  // A task that fails at once ends the recording through the final event.
  FRecordState = 1;
  QxEncoder.Start(1);
  // The hooks go on last, when the task that will read the rings has been added and started.
  QxPlayer.SetAudioHook(true);
  QxPlayer.SetFrameHook(true);
}

void TfrmLumbrel::StopRecording()
{
  if (FRecordState < 0 || FRecordState == 2) return;
  // A recording only asked for has no task to wait for.
  if (FRecordState == 0) {
    FRecordState = -1;
    return;
  }
  FRecordState = 2;
  btnRecord->setEnabled(false);
  // The hooks go off before the rings are closed for writing, so that the player is no longer
  // asked for data when the adapters reach the end.
  QxPlayer.SetAudioHook(false);
  QxPlayer.SetFrameHook(false);
  // The adapters drain the rings and end their inputs; the task then ends by
  // itself with everything that was played. The frame adapter reads through
  // the GUI queue, which the Qt loop serves meanwhile.
  FVideoBuffer.EndWriting();
  FAudioBuffer.EndWriting();
  FEndLimit.start();
}

void TfrmLumbrel::QxEncoderTerminate(TObject*, const TTerminateInfo& ATerminateInfo)
{
  if (ATerminateInfo.TaskIndex < 0) FinishRecording();
}

// After the final event the task has let go of the adapters, so the rings
// can start afresh. The packing buffer stays: the player's frame hook may
// still be inside PackPicture when the hook is switched off.
void TfrmLumbrel::FinishRecording()
{
  // Otherwise the limit could run out during the next recording and stop that one.
  FEndLimit.stop();
  // A task that fails by itself arrives here from state 1, without StopRecording having switched
  // the hooks off.
  QxPlayer.SetAudioHook(false);
  QxPlayer.SetFrameHook(false);
  QxEncoder.ClearTasks();
  // The name was free when the recording began, so a regular file there is
  // the recording's own.
  struct stat st {};
  if (!FRecordFed && !FRecordFile.empty()) {
    if (stat(FRecordFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(FRecordFile.c_str());
    Panel1Caption->setText("Nothing was recorded: nothing played while recording.");
  }
  FRecordFile.clear();
  FStartPTS = AV_NOPTS_VALUE;
  FAudioBuffer.Reset();
  FVideoBuffer.Reset();
  FRecordState = -1;
  btnRecord->setEnabled(true);
  // Queued, so that the form closes after the encoder's event handler has returned and not from
  // inside it.
  if (FCloseWhenEnded) QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

// The form goes away with no Qt loop to come back to: the recording ends
// here, serving the GUI queue for the frame adapter and the final event.
void TfrmLumbrel::WaitForRecordingEnd()
{
  // Moves a running recording to state 2; in the idle state the waits below end at once. FEndLimit
  // needs the Qt loop to fire, so the limits are kept here: ten seconds for the task to end by
  // itself, then Stop and five more.
  StopRecording();
  const auto waitUntilIdle = [this](std::chrono::seconds ALimit) {
    const auto limit = std::chrono::steady_clock::now() + ALimit;
    while (FRecordState == 2 && std::chrono::steady_clock::now() < limit) {
      CheckSynchronize(10);
      MyProcessMessages();
    }
  };
  waitUntilIdle(std::chrono::seconds(10));
  if (FRecordState != 2) return;
  QxEncoder.Stop(true);
  waitUntilIdle(std::chrono::seconds(5));
}

void TfrmLumbrel::Timer1Timer()
{
  if (FRecordState >= 0) {
    FRecordCaptionIndex = (FRecordCaptionIndex + 1) % 4;
    btnRecord->setText(CRecordCaptions[FRecordCaptionIndex]);
  } else {
    btnRecord->setText("Record");
  }
}

// The sound goes in as a plain run of bytes without timestamps or lengths, so WIAReadWaveData may
// take it out in pieces of other sizes.
void TfrmLumbrel::QxPlayerAudioHook(TObject*, int64_t, uint8_t* ASample, int ASize, int, int)
{
  FAudioBuffer.Write(ASample, ASize);
}

// One record per picture: its timestamp, its byte count, then the Y, U and V
// planes packed.
void TfrmLumbrel::QxPlayerFrameHook(TObject*, TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth, int AHeight,
                                    int64_t APTS)
{
  const TAVPicture* picture = APicture;
  const bool yuv = APixFmt == AV_PIX_FMT_YUV420P;
  // The planes can be written as they are only when their lines have no padding: a picture 640
  // wide needs line sizes 640, 320 and 320. Others, and other pixel formats, go through
  // PackPicture first; if that fails, the picture is dropped.
  if (!yuv || APicture->linesize[0] != AWidth || APicture->linesize[1] != AWidth / 2 ||
      APicture->linesize[2] != AWidth / 2) {
    if (!PackPicture(APicture, APixFmt, AWidth, AHeight)) return;
    picture = FPicture;
  }
  // For 640x360 this is 230400 + 2 * 57600 = 345600 bytes, which makes a record of 345612 with its
  // header.
  const int32_t n = PackedYUVSize(AWidth, AHeight);
  const int chroma = ((AWidth + 1) / 2) * ((AHeight + 1) / 2);
  // FIAReadFrameYUV reads back in this order and counts on a header of 8 + 4 = 12 bytes; the two
  // have to change together.
  FVideoBuffer.Write(&APTS, 8);
  FVideoBuffer.Write(&n, 4);
  FVideoBuffer.Write(picture->data[0], AWidth * AHeight);
  FVideoBuffer.Write(picture->data[1], chroma);
  FVideoBuffer.Write(picture->data[2], chroma);
}

// Copies the picture into the packed yuv420p buffer; a picture in another
// format (the renderer may ask the player for packed RGB) is converted on
// the way. A buffer made for another size is not reused.
bool TfrmLumbrel::PackPicture(const TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth, int AHeight)
{
  if (FPictureBuffer && (FPictureWidth != AWidth || FPictureHeight != AHeight)) FreePicture();
  if (!FPictureBuffer) {
    const int size = avpicture_get_size(AV_PIX_FMT_YUV420P, AWidth, AHeight, 1024);
    if (size < 0) return false;
    FPictureBuffer = static_cast<uint8_t*>(Mediora::Bound::av_malloc(size));
    FPicture = static_cast<TAVPicture*>(Mediora::Bound::av_mallocz(sizeof(TAVPicture)));
    // If one allocation fails, the other is released as well, so that the next picture starts from
    // nothing.
    if (!FPictureBuffer || !FPicture) {
      FreePicture();
      return false;
    }
    // Points the planes of FPicture into FPictureBuffer, so the two are valid only together and
    // FreePicture releases both.
    avpicture_fill(FPicture, FPictureBuffer, AV_PIX_FMT_YUV420P, AWidth, AHeight);
    FPictureWidth = AWidth;
    FPictureHeight = AHeight;
  }
  if (APixFmt == AV_PIX_FMT_YUV420P) {
    av_picture_copy(FPicture, APicture, APixFmt, AWidth, AHeight);
    return true;
  }
  // Returns the same scaler while size and format stay the same; otherwise it frees the old one
  // and makes another, so its result must replace FScaler. Both sizes are equal: only the pixel
  // format changes.
  FScaler = Mediora::Bound::sws_getCachedContext(FScaler, AWidth, AHeight, APixFmt, AWidth, AHeight, AV_PIX_FMT_YUV420P,
                                          SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!FScaler) return false;
  Mediora::Bound::sws_scale(FScaler, APicture->data, APicture->linesize, 0, AHeight, FPicture->data,
                            FPicture->linesize);
  return true;
}

int TfrmLumbrel::FIAReadFrameYUV(TObject*, void* AData, PInputFrameInfo AFrameInfo)
{
  // Waits for a whole record, 12 header bytes and the picture, so that the reads below do not stop
  // halfway. Until then the answer is "try again", or the end of the input once writing has ended;
  // a partial record left at the end is dropped.
  if (FVideoBuffer.DataSize() < AFrameInfo->BytesPerFrame + 12)
    return FVideoBuffer.EndOfWriting() || FVideoBuffer.Terminated() ? AVERROR_EOF : AVERROR(EAGAIN);
  int64_t pts = 0;
  if (FVideoBuffer.Read(&pts, 8) != 8) return AVERROR(EIO);
  AFrameInfo->TimeStamp = pts;
  if (pts != AV_NOPTS_VALUE) {
    // The first picture's time becomes zero, wherever playback stood: 5000000 and 5040000 are
    // passed on as 0 and 40000.
    if (FStartPTS == AV_NOPTS_VALUE) FStartPTS = pts;
    AFrameInfo->TimeStamp = pts - FStartPTS;
  }
  int32_t n = 0;
  // A picture whose size differs from the one the task was started with is reported as an error,
  // not handed over misaligned.
  if (FVideoBuffer.Read(&n, 4) != 4 || n != AFrameInfo->BytesPerFrame) return AVERROR(EIO);
  if (FVideoBuffer.Read(AData, n) != n) return AVERROR(EIO);
  FRecordFed = true;
  return n;
}

int TfrmLumbrel::WIAReadWaveData(TObject*, void* AData, PInputWaveInfo AWaveInfo)
{
  // The ring does not wait for data, so a result of 0 means that nothing is there at the moment;
  // the last line then decides between trying again and the end. A short read is passed on as it
  // is.
  const int n = FAudioBuffer.Read(AData, AWaveInfo->FrameSize);
  if (n > 0) {
    FRecordFed = true;
    return n;
  }
  // The ring's -1 (ended and empty) is the end of the input, not an error.
  if (n < 0) return AVERROR_EOF;
  return FAudioBuffer.EndOfWriting() || FAudioBuffer.Terminated() ? AVERROR_EOF : AVERROR(EAGAIN);
}

} // namespace Demo
