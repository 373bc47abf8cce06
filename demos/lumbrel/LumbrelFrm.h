// The player/recorder demonstration: a file played with the player
// component in a panel of the form and, on request, recorded into an MP4
// file next to it. The player's audio and frame hooks copy every played PCM
// block and every shown YUV picture into two rings, which an encoder task
// reads back through a wave and a frame input adapter, so the file is not
// decoded twice.
//
// Stopping a recording (Record again, the player's stop, closing the window)
// ends the rings' writing and returns: the task drains the rings, finishes
// the file and ends by itself while the form goes on with the Qt loop, Record
// disabled. The encoder's final event makes the form idle again; a window
// closed meanwhile closes then.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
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
  // False while a recording finishes its file: the form closes once it has.
  bool CloseQuery();
  void StartRecording();
  // Returns at once; a started recording ends with the encoder's final event.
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
  std::string WebSite;
  // Shows a refused recording; a message box unless replaced.
  std::function<void(const QString& AText)> ShowWarning;

  // -1 idle, 0 asked for, 1 recording, 2 ending (the task finishes its file)
  int FRecordState = -1;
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
  void DetachPlayer();
  void FreePicture();
  bool PackPicture(const Mediora::TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth, int AHeight);
  void QxPlayerPosition(Mediora::TObject* Sender, int64_t APTS);
  void QxPlayerOpenFailed(Mediora::TObject* Sender);
  int FIAReadFrameYUV(Mediora::TObject* Sender, void* AData, Mediora::PInputFrameInfo AFrameInfo);
  int WIAReadWaveData(Mediora::TObject* Sender, void* AData, Mediora::PInputWaveInfo AWaveInfo);
  void QxEncoderTerminate(Mediora::TObject* Sender, const Mediora::TTerminateInfo& ATerminateInfo);
  void FinishRecording();
  void WaitForRecordingEnd();
  // A task that does not end by itself this long after its inputs were told
  // to end is stopped.
  QTimer FEndLimit;
  bool FCloseWhenEnded = false;
  // The file of the running recording, and whether any picture or sound
  // reached it: a recording that got none leaves no file.
  std::string FRecordFile;
  std::atomic<bool> FRecordFed{false};
  Mediora::TAVPicture* FPicture = nullptr;
  struct SwsContext* FScaler = nullptr;    // for pictures that are not yuv420p
  uint8_t* FPictureBuffer = nullptr;
  int FPictureWidth = 0;        // the size FPictureBuffer was made for
  int FPictureHeight = 0;
  int FRecordCaptionIndex = 0;

public:
  // Last, so gone first: the player's hooks and the task's reads and events
  // reach the fields above only while those live.
  Mediora::TQxPlayer QxPlayer{nullptr};
  Mediora::TFrameInputAdapter FIA{nullptr};
  Mediora::TWaveInputAdapter WIA{nullptr};
  Mediora::TQxEncoder QxEncoder{nullptr};
};

} // namespace Demo
