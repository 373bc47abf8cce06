// The components' public members called through the classes an application
// uses (TQxDecoder, TAudioDecoder, TQxEncoder, TQxPlayer), never through a
// base: a member of a derived class that hides a public one of its base
// fails this file's compilation. The functions below are compiled, not run;
// the cases run the calls that a hidden member broke.
#include <gtest/gtest.h>

#include "MediaFixtures.h"
#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Player/QxPlay.h"

namespace Mediora {
namespace {

// Members of the decoder component and everything above it.
template <typename TDecoderClass> void DecoderSurface(TDecoderClass& d, const TDecoderClass& c)
{
  (void)d.Version(), (void)d.ReadTimeout(), (void)d.WriteTimeout();
  // Throughout these lists (void) marks a result that is dropped on purpose, and commas only chain
  // calls to keep the list short.
  d.SetReadTimeout(1), d.SetWriteTimeout(1);
  (void)c.AVLibLoaded();
  (void)d.LoadAVLib(""), d.UnloadAVLib();
  (void)d.LoadFile("f"), (void)d.LoadFile("f", "-f mp4"), (void)d.ReloadFile(), d.CloseFile();
  // Calls through d accept const and non-const members alike, while calls through c compile only
  // if the member is const. Moving a call from c to d therefore loosens what the list demands.
  d.RefreshStreamsInfo();
  (void)c.FileHandle(), d.SetFileHandle(nullptr), (void)c.ReadOnlyHandle();
  (void)d.IsAudioStream(0), (void)d.IsVideoStream(0), (void)d.IsSubtitleStream(0);
  (void)d.FileName(), (void)d.FormatName(), (void)d.FormatLongName(), (void)c.FileSize();
  (void)c.StreamCount(), (void)c.ProgramCount(), (void)c.AudioStreamCount(), (void)c.VideoStreamCount();
  (void)c.SubtitleStreamCount(), (void)c.FirstAudioStreamIndex(), (void)c.FirstVideoStreamIndex();
  (void)c.FirstSubtitleStreamIndex();
  (void)d.FileStreamInfo(), (void)d.GetFileStreamInfo();
  (void)d.AudioStreamInfos(0), (void)d.VideoStreamInfos(0), (void)d.SubtitleStreamInfos(0);
  (void)d.GetAudioStreamInfos(0), (void)d.GetVideoStreamInfos(0), (void)d.GetSubtitleStreamInfos(0);
  (void)d.FirstAudioStreamInfo(), (void)d.FirstVideoStreamInfo(), (void)d.FirstSubtitleStreamInfo();
  (void)d.Programs(0), (void)d.GetProgrames(0), (void)d.FileInfoText(), (void)d.GetFileInfoText();
  (void)c.LastErrMsg(), (void)c.TriggerEventInMainThread(), d.SetTriggerEventInMainThread(true);
  (void)c.GetLongCodecName(), d.SetGetLongCodecName(true), (void)c.UTF8Metadata(), d.SetUTF8Metadata(true);
  (void)c.OnBeforeFindStreamInfo(), d.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent());
  (void)c.OptionDef(), (void)c.LastRead(), d.SetLastRead(0);
  // The decoding members.
  (void)d.Decode(), (void)d.Decode(0), (void)d.Decode(TDecodeType::dtBoth), (void)d.DecodeAudio();
  (void)d.ReadAudio(nullptr, 0), (void)d.ReadAudio(nullptr, 0, 1), (void)d.Seek(0, TSeekFlags{});
  (void)d.DecodeNextKeyFrame(), (void)d.DecodePreviousKeyFrame(), (void)d.DecodePreviousFrame();
  (void)d.CopyToBitmap(nullptr), (void)d.GetBitmapPtr(), (void)c.BitmapBitsPixel(), d.SetBitmapBitsPixel(24);
  (void)c.Eof(), (void)d.FrameInfo(), (void)d.Position(), (void)c.VideoFilters(), d.SetVideoFilters("");
  (void)c.WaveInfo(), (void)c.DesireAudioChannels(), d.SetDesireAudioChannels(2);
  (void)c.DesireAudioSampleRate(), d.SetDesireAudioSampleRate(44100);
  (void)c.DesireAudioSampleFormat(), d.SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);
  // Whatever stands in this template must exist in both decoder classes, since it is instantiated
  // for each. A member that only one of them has belongs in that class's own function below.
  d.CloseAudioResampler();
}

// The calls in the template depend on its parameter, so they are checked only when it is
// instantiated; without this function a hidden member would go unnoticed. The attribute silences
// the warning about an uncalled function in an unnamed namespace.
[[maybe_unused]] void QxDecoderSurface(TQxDecoder& d) { DecoderSurface<TQxDecoder>(d, d); }

// Runs the shared list against the audio decoder as well, then adds the members called only on
// this class.
[[maybe_unused]] void AudioDecoderSurface(TAudioDecoder& d)
{
  DecoderSurface<TAudioDecoder>(d, d);
  // Called both with and without the argument, so losing either form, by a dropped default or a
  // removed overload, breaks the build. The combined and mixed reads are covered the same way.
  d.DoStart(), d.DoStart(true), d.DoStop();
  (void)d.DoReadCombined(nullptr, 0), (void)d.DoReadCombined(nullptr, 0, 0, 0);
  (void)d.DoReadMixed(nullptr, 0), (void)d.DoReadMixed(nullptr, 0, 0, 0);
  (void)d.PTSThreshold(), d.SetPTSThreshold(0);
}

// The encoder is named directly instead of through a template parameter, so these calls are
// checked as soon as the file compiles.
[[maybe_unused]] void EncoderSurface(TQxEncoder& e)
{
  // A const view of the same object: getters called through it must stay const, while setters and
  // actions go through e.
  const TQxEncoder& c = e;
  (void)c.Version(), (void)c.ReadTimeout(), (void)c.WriteTimeout(), e.SetReadTimeout(1), e.SetWriteTimeout(1);
  (void)c.AVLibLoaded(), (void)e.LoadAVLib(""), e.UnloadAVLib();
  (void)e.AddTask("-i a b"), (void)e.AddTask("-i a b", nullptr), e.ClearTasks(), e.Exchange(0, 1);
  e.RemoveTask(0), (void)c.GetTaskIndex(nullptr);
  e.Start(1), e.Pause(), e.Resume(), e.Step(), e.Stop(true);
  (void)e.SendFilterCommand(0, "t", "c", "a", 0), (void)e.QueueFilterCommand(0, "t", "c", "a", 0, 1.0);
  (void)c.LastErrMsg(), (void)c.TasksCount(), (void)c.AutoReleaseTask(), e.SetAutoReleaseTask(true);
  (void)c.PreviewAudio(), e.SetPreviewAudio(false), (void)c.PreviewVideo(), e.SetPreviewVideo(false);
  (void)c.PreviewBitmap(), e.SetPreviewBitmap(false), (void)c.PreviewInterval(), e.SetPreviewInterval(1);
  (void)c.ProgressInterval(), e.SetProgressInterval(1), (void)e.FrameRateEmulation();
  // The matching getter is called through e, not c, so this list does not require it to be const.
  // The same goes for the input and output queries further down.
  e.SetFrameRateEmulation(false), (void)c.Terminated(), (void)c.TriggerEventInMainThread();
  e.SetTriggerEventInMainThread(true), (void)c.UserData(), e.SetUserData(nullptr);
  (void)c.Working(), (void)c.Paused(), (void)c.Stepped();
  (void)c.FFmpegs(0), (void)e.Decoders(0, 0), (void)e.InputCount(0), (void)e.OutputCount(0);
  (void)e.InputFiles(0, 0), (void)e.OutputFiles(0, 0), (void)e.InputFilenames(0, 0), (void)e.OutputFilenames(0, 0);
  // Feeding each setter from its own getter checks that the pair agree on the event's type without
  // spelling that type out here.
  e.SetOnAudioInputHook(c.OnAudioInputHook()), e.SetOnAudioOutputHook(c.OnAudioOutputHook());
  e.SetOnBeforeFindStreamInfo(c.OnBeforeFindStreamInfo()), e.SetOnPreviewBitmap(c.OnPreviewBitmap());
  e.SetOnProgress(c.OnProgress()), e.SetOnStart(c.OnStart()), e.SetOnTerminate(c.OnTerminate());
  e.SetOnVideoInputHook(c.OnVideoInputHook()), e.SetOnVideoOutputHook(c.OnVideoOutputHook());
  e.SetOnFrameInputHook(c.OnFrameInputHook()), e.SetOnFrameOutputHook(c.OnFrameOutputHook());
}

// A new public member of the player has to be added by hand; nothing here notices one that is
// missing from the list.
[[maybe_unused]] void PlayerSurface(TQxPlayer& p)
{
  // Reading through c and writing through p puts both halves of a property in one expression: the
  // getter must be const and its result must convert to the setter's parameter.
  const TQxPlayer& c = p;
  // The typed variables choose between the CurrentFrame overloads: pts picks the one for a
  // timestamp, bitmap the one for a picture. Being named variables, they can also bind to
  // non-const reference parameters, which literals cannot.
  TBitmap* bitmap = nullptr;
  int64_t pts = 0;
  (void)c.Version(), (void)c.ReadTimeout(), (void)c.WriteTimeout(), p.SetReadTimeout(1), p.SetWriteTimeout(1);
  (void)c.AVLibLoaded(), (void)p.LoadAVLib(""), p.UnloadAVLib(), (void)p.SDLWasInit(), (void)p.InitSDL();
  p.QuitSDL(), (void)p.Open("f", 0, ""), p.TryOpen("f", 0, ""), p.Stop(true), p.Pause(), p.Resume();
  p.TogglePause(), p.StepToNextFrame(), p.ToggleAudioDisplay(), p.FlushQueue();
  // The argument types select the overload. A plain 0 is an int, which converts equally well to
  // int64_t and to double, so with both overloads present the call would be ambiguous; hence the
  // explicit int64_t.
  p.Seek(int64_t(0)), p.Seek(int64_t(0), TSeekFlags{}, true), p.Seek(1.0), p.Seek(1.0, TSeekFlags{}, true);
  (void)p.SendVideoFilterCommand("t", "c", "a", 0), (void)p.SendAudioFilterCommand("t", "c", "a", 0);
  (void)p.QueueVideoFilterCommand("t", "c", "a", 0, 1.0), (void)p.QueueAudioFilterCommand("t", "c", "a", 0, 1.0);
  (void)p.CurrentFrame(), (void)p.CurrentFrame(pts), (void)p.CurrentFrame(bitmap), (void)p.CurrentFrame(bitmap, pts);
  (void)p.CurrentAVFrame(), p.DoRepeat(), p.ShowUsage();
  p.SetAudioHook(c.AudioHook()), p.SetFrameHook(c.FrameHook()), p.SetVideoHook(c.VideoHook());
  p.SetAudioVolume(c.AudioVolume()), p.SetMute(c.Mute()), p.SetTriggerEventInMainThread(c.TriggerEventInMainThread());
  p.SetUseWindowsMessages(c.UseWindowsMessages()), p.SetPositionInterval(c.PositionInterval());
  p.SetUseAudioPosition(c.UseAudioPosition()), p.SetScreenWidth(c.ScreenWidth()), p.SetScreenHeight(c.ScreenHeight());
  p.SetAudioDriver(c.AudioDriver()), p.SetVideoDriver(c.VideoDriver());
  (void)c.AudioDrivers(), (void)c.VideoDrivers(), (void)c.AudioDevices(), p.SetAudioDevice(c.AudioDevice());
  p.SetSDLAllowedChangesFlag(c.SDLAllowedChangesFlag()), p.SetUseSoundTouch(c.UseSoundTouch());
  p.SetAudioPitch(c.AudioPitch()), p.SetPlaybackSpeed(c.PlaybackSpeed()), p.SetSyncType(c.SyncType());
  // SetSyncType and Setav_sync_type are separate members, as are SetStartTime and Setstart_time on
  // the next line. Both spellings are called, so neither can be dropped without breaking the
  // build.
  p.Setav_sync_type(c.av_sync_type()), p.SetRepeatType(c.RepeatType()), p.SetPlayTime(c.PlayTime());
  p.SetStartTime(c.StartTime()), p.Setstart_time(c.start_time()), p.SetStepToKeyFrame(c.StepToKeyFrame());
  p.SetVerticalFlip(c.VerticalFlip()), p.SetVideoFilters(c.VideoFilters()), p.SetAudioFilters(c.AudioFilters());
  p.SetResetFilterAfterSeeking(c.ResetFilterAfterSeeking()), p.SetCheckIOEOF(c.CheckIOEOF());
  p.SetCheckIOERR(c.CheckIOERR()), p.SetNegativeOneAsEOF(c.NegativeOneAsEOF());
  p.SetCheckReadPause(c.CheckReadPause()), p.SetOpenInCallerThread(c.OpenInCallerThread());
  p.SetBackColor(c.BackColor()), p.SetLineColor(c.LineColor()), p.SetWaveColor(c.WaveColor());
  p.Setis_full_screen(c.is_full_screen()), p.Setseek_by_bytes(c.seek_by_bytes()), p.Setframedrop(c.framedrop());
  // ScreenWindow is only read, with no setter called for it, unlike ScreenHandle beside it.
  p.SetScreenHandle(c.ScreenHandle()), (void)c.ScreenWindow(), p.SetShowMode(c.ShowMode());
  p.SetWindowTitle(c.WindowTitle()), p.Setrdftspeed(c.rdftspeed()), (void)c.FileName(), (void)c.LastErrMsg();
  (void)c.AVFormatContext_(), (void)c.Decoder(), (void)c.FrameWidth(), (void)c.FrameHeight();
  (void)c.CurrentPTS(), (void)c.CurrentPos(), (void)c.HookingAVFrame(), (void)c.PlayState(), (void)c.Seeking();
  (void)p.Paused(), p.SetAudioStreamIndex(p.AudioStreamIndex()), p.SetVideoStreamIndex(p.VideoStreamIndex());
  // The stream index getters are called through p, so the pairing with their setters is checked
  // but constness is not.
  p.SetSubtitleStreamIndex(p.SubtitleStreamIndex()), (void)p.QueueSize(), (void)p.AudioQueueSize();
  (void)p.VideoQueueSize(), (void)p.SubtitleQueueuSize(), (void)p.FrameDropsEarly(), (void)p.FrameDropsLate();
  p.SetVideoHookBitsPixel(c.VideoHookBitsPixel()), (void)c.OptionDef(), (void)c.LastRead();
  p.SetOnBeforeFindStreamInfo(c.OnBeforeFindStreamInfo()), p.SetOnOpenFailed(c.OnOpenFailed());
  // OnPosition and OnPosition2 are two events, each paired with its own setter, so a change to the
  // type of one cannot be masked by the other.
  p.SetOnPosition(c.OnPosition()), p.SetOnPosition2(c.OnPosition2()), p.SetOnAudioHook(c.OnAudioHook());
  p.SetOnFrameHook(c.OnFrameHook()), p.SetOnState(c.OnState()), p.SetOnFileOpen(c.OnFileOpen());
  p.SetOnVideoHook(c.OnVideoHook()), p.SetOnError(c.OnError()), p.SetOnVideoRender(c.OnVideoRender());
  (void)p.TryScreenHandle(0), p.RecreateScreen(), (void)p.DisplayToActualRect(TRect{});
  p.SetAspectRatio(c.AspectRatio()), p.SetClearScreenAfterStop(c.ClearScreenAfterStop());
  p.SetHijackWndProc(c.HijackWndProc()), p.SetDontRenderWhenMouseDown(c.DontRenderWhenMouseDown());
  p.SetDisableRendering(c.DisableRendering()), (void)c.RenderDriver(), (void)c.DecoderReorderPts();
}

// The stream kind queries through the decoding classes, on a real file:
// the decoding class's own IsVideoStream once hid them.
template <typename TDecoderClass> void ExpectStreamKinds()
{
  // The object has the concrete class as its static type, so name lookup starts there, just as it
  // does in an application.
  TDecoderClass decoder(nullptr);
  // A failed ASSERT returns from this function, which is the entire body of each test below, so
  // later steps never run on a decoder that did not load.
  ASSERT_TRUE(decoder.LoadAVLib("")) << decoder.LastErrMsg();
  const std::string file = MediaFixtures::TestAV();
  ASSERT_TRUE(decoder.LoadFile(file)) << decoder.LastErrMsg();
  const int video = decoder.FirstVideoStreamIndex(), audio = decoder.FirstAudioStreamIndex();
  // Both indexes must be real before they are used; a negative one ends the test here instead of
  // being passed to the queries below.
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  // A member declared in a derived class hides every base member of that name, whatever its
  // parameters, so this call would not compile if the decoding class had its own incompatible
  // version. Asking about both the video and the audio index also rules out an answer that ignores
  // its argument.
  EXPECT_TRUE(decoder.IsVideoStream(video));
  EXPECT_FALSE(decoder.IsVideoStream(audio));
  EXPECT_TRUE(decoder.IsAudioStream(audio));
  // Only the negative answer is checked for subtitles, using the video index, so the file needs no
  // subtitle stream.
  EXPECT_FALSE(decoder.IsSubtitleStream(video));
  decoder.CloseFile();
}

// One test per class, so that a failure shows in its name which decoder gave the wrong answer.
TEST(PublicSurfaceTest, StreamKindsThroughTheDecoder) { ExpectStreamKinds<TQxDecoder>(); }
// TAudioDecoder has to pass the same checks on the same file, video stream included.
TEST(PublicSurfaceTest, StreamKindsThroughTheAudioDecoder) { ExpectStreamKinds<TAudioDecoder>(); }

} // namespace
} // namespace Mediora
