// The player/recorder demonstration: a file played with the player
// component in a panel of the form and, on request, recorded into an MP4
// file next to it. The player's audio and frame hooks copy every played PCM
// block and every shown YUV picture into two rings, which an encoder task
// reads back through a wave and a frame input adapter, so the file is not
// decoded twice.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxFrameInput.h"
#include "Mediora/Components/QxWaveInput.h"
#include "Mediora/Player/QxPlay.h"
#include "Mediora/Runtime/CircularBuffer.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Demo {

// "<base>_(new)<ext>", or "<base>_(new_N)<ext>" with the smallest N free.
std::string GetNewFileName(const std::string& AFileName, const std::string& AExt);
// "hh:mm:ss.mmm" of microseconds.
std::string FormatPosition(int64_t APTS);
// The recording task's command line; an empty part for a missing stream.
std::string RecordCommandLine(int AVideoWidth, int AVideoHeight, const std::string& AFrameInput, int AAudioChannels,
                              int AAudioSampleRate, const std::string& AWaveInput, const std::string& AOutput);

class TfrmLumbrel : public QWidget {
public:
  TfrmLumbrel();
  ~TfrmLumbrel() override;

  // The handlers, public so that a test can drive the form as a user would.
  void btnOpenClick();
  bool LoadLibraries();                        // the first steps of btnOpenClick
  void OpenFile(const QString& AFileName);     // what the dialog picked
  void btnPauseClick();
  void btnRecordClick();
  void btnStopClick();
  void btnWebSiteClick();
  void chkMuteClick();
  bool CloseQuery();
  void StartRecording();
  void StopRecording();
  void Timer1Timer();
  // The player's events.
  void QxPlayerFileOpen(Mediora::TObject* Sender, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                        int& AScreenWidth, int& AScreenHeight);
  void QxPlayerState(Mediora::TObject* Sender, Mediora::TPlayState APlayState);
  void QxPlayerAudioHook(Mediora::TObject* Sender, int64_t APTS, uint8_t* ASample, int ASize, int ASampleRate,
                         int AChannels);
  void QxPlayerFrameHook(Mediora::TObject* Sender, Mediora::TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth,
                         int AHeight, int64_t APTS);

  QFrame* Panel1;
  QLabel *lblStatus, *Panel1Caption;
  QPushButton *btnOpen, *btnPause, *btnRecord, *btnStop, *btnWebSite;
  QCheckBox* chkMute;
  QTimer Timer1;
  Mediora::TQxPlayer QxPlayer{nullptr};
  Mediora::TFrameInputAdapter FIA{nullptr};
  Mediora::TWaveInputAdapter WIA{nullptr};
  Mediora::TQxEncoder QxEncoder{nullptr};
  std::string WebSite;
  // Shows a refused recording; a message box unless replaced.
  std::function<void(const QString& AText)> ShowWarning;

  int FRecordState = -1;        // -1 idle, 0 asked for, 1 recording
  int FAudioChannels = -1;
  int FAudioSampleRate = -1;
  int FVideoWidth = -1;
  int FVideoHeight = -1;
  int64_t FStartPTS;
  Mediora::TCircularBuffer FAudioBuffer;
  Mediora::TCircularBuffer FVideoBuffer;

protected:
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void FormCreate();
  void FreePicture();
  bool PackPicture(const Mediora::TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth, int AHeight);
  void QxPlayerPosition(Mediora::TObject* Sender, int64_t APTS);
  void QxPlayerOpenFailed(Mediora::TObject* Sender);
  int FIAReadFrameYUV(Mediora::TObject* Sender, void* AData, Mediora::PInputFrameInfo AFrameInfo);
  int WIAReadWaveData(Mediora::TObject* Sender, void* AData, Mediora::PInputWaveInfo AWaveInfo);
  Mediora::TAVPicture* FPicture = nullptr;
  struct SwsContext* FScaler = nullptr;    // for pictures that are not yuv420p
  uint8_t* FPictureBuffer = nullptr;
  int FPictureWidth = 0;        // the size FPictureBuffer was made for
  int FPictureHeight = 0;
  int FRecordCaptionIndex = 0;
};

} // namespace Demo
