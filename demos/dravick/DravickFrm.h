// The wave capture demonstration: the video of a chosen file and live audio
// from a wave-in device, taken through the capture input, muxed into an MP4
// file by one encoder task, with pause, resume, log, preview and progress.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include <functional>
#include <string>

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Runtime/QxLog.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Demo {

// The task's command line, from the form's choices.
struct TCaptureChoice {
  std::string VideoFile;
  int VideoStream = 0;
  std::string PauseFlag;        // the number of the pause flag
  std::string SampleRate = "44100";
  bool Stereo = true;
  std::string DeviceLine;       // "id=name", or empty without devices
  std::string OutputFile;
};
std::string CaptureCommandLine(const TCaptureChoice& AChoice);

class TfrmDravick : public QWidget {
public:
  TfrmDravick();
  ~TfrmDravick() override;

  // The handlers, public so that a test can drive the form as a user would.
  void btnVideoClick();
  void ChooseVideo(const QString& AFileName);   // what the dialog picked
  void btnOpenClick();
  bool LoadLibraries();                         // the first step of btnOpenClick
  void ChooseOutput(const QString& AFileName);  // what the dialog confirmed
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnWebSiteClick();
  void cboLogLevelChange(int AIndex);
  bool CloseQuery();

  QPushButton *btnOpen, *btnStart, *btnStop, *btnPause, *btnResume, *btnWebSite, *btnVideo;
  QLabel *txtVideo, *txtOutput, *Image1, *lblStatus, *Label1, *Label2, *Label3;
  QComboBox *cboLogLevel, *cboSampleRate, *cboAudioDevices;
  QRadioButton *rdoStereo, *rdoMono;
  QPlainTextEdit* mmoLog;
  // Read by the capture input's threads while the task runs. Its
  // registration outlives the encoder: a task's capture input holds the
  // flag until the task is freed.
  int FCapturePaused = 0;

private:
  Mediora::TObjectRegistration FPauseFlag{&FCapturePaused, Mediora::TObjectKind::okPauseFlag};

public:
  Mediora::TQxEncoder QxEncoder{nullptr};
  Mediora::TQxDecoder QxDecoder{nullptr};
  Mediora::TQxLogger QxLogger{nullptr};
  std::string WebSite;
  // Shows a failed task's message; a message box unless replaced.
  std::function<void(const QString& AText)> ShowWarning;
  // The chosen files; the form shows them shortened when they are long.
  QString FVideoFileName;
  QString FSaveFileName;

protected:
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void FormCreate();
  void Log(const std::string& AText);
  void QxEncoderPreviewBitmap(Mediora::TObject* Sender, const Mediora::TPreviewInfo& APreviewInfo);
  void QxEncoderProgress(Mediora::TObject* Sender, Mediora::PProgressInfo AProgressInfo);
  void QxEncoderTerminate(Mediora::TObject* Sender, const Mediora::TTerminateInfo& ATerminateInfo);
  void QxLoggerLog(Mediora::TObject* Sender, Mediora::TThreadID AThreadID, Mediora::TLogLevel ALogLevel,
                   const std::string& ALogMsg);
  void ShowAudioDeviceTip();
};

} // namespace Demo
