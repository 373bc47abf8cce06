// What the benchmarks that run a program against the reference tool share:
// a child run without a shell with its wall and processor time, the number
// of pairs, medians and the load at the time.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace PairedRuns {

// The pack's transcoder: MEDIORA_TRANSCODE from the environment, else the
// build's own (the bench target's MEDIORA_TRANSCODE), else found on PATH.
inline std::string PackProgram()
{
  if (const char* p = std::getenv("MEDIORA_TRANSCODE")) return p;
#ifdef MEDIORA_TRANSCODE
  return MEDIORA_TRANSCODE;
#else
  return "mediora-transcode";
#endif
}

struct TRunTimes {
  double Wall = 0;
  double Cpu = 0;
  long Switches = 0;   // voluntary and involuntary context switches
  bool Ok = false;
};

// Starts a program without a shell, every output thrown away, in AEnv (this
// process's environment when empty); 0 when it could not be started.
inline pid_t Spawn(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv = {})
{
  std::vector<char*> argv, envp;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : AEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), AEnv.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// Waits for APid and adds its processor time and switches to ATimes; false
// when it failed.
inline bool Reap(pid_t APid, TRunTimes& ATimes)
{
  int status = 0;
  rusage usage{};
  if (wait4(APid, &status, 0, &usage) != APid) return false;
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  ATimes.Cpu += sec(usage.ru_utime) + sec(usage.ru_stime);
  ATimes.Switches += usage.ru_nvcsw + usage.ru_nivcsw;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the programs all at once: the wall time until the last has ended,
// the processor time and switches of all of them and their children.
inline TRunTimes RunAll(const std::vector<std::vector<std::string>>& AArgvs, const std::vector<std::string>& AEnv = {})
{
  TRunTimes t;
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const auto& argv : AArgvs) pids.push_back(Spawn(argv, AEnv));
  bool ok = true;
  for (pid_t pid : pids) ok = (pid != 0 && Reap(pid, t)) && ok;
  t.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.Ok = ok;
  return t;
}

// Runs one program: its wall time and the processor time of it and its
// children.
inline TRunTimes Run(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv = {})
{
  return RunAll({AArgv}, AEnv);
}

// MEDIORA_BENCH_PAIRS, default 5.
inline int Pairs()
{
  const char* n = std::getenv("MEDIORA_BENCH_PAIRS");
  const int v = n ? std::atoi(n) : 5;
  return v > 0 ? v : 5;
}

inline double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double LoadAverage()
{
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The measured runs of both programs, pair by pair.
struct TPairs {
  std::vector<double> WallRatio, CpuRatio, SwitchRatio;   // pack / reference
  std::vector<TRunTimes> Ref, Pack;
  double Load = 0;                           // the load average, before and after
  bool Ok = false;                           // every run succeeded
};

// One unmeasured pair first (the inputs and both programs' libraries into
// the page cache), then Pairs() pairs in turn, reference first; each side
// is a call that runs it.
template <typename TRef, typename TPack>
TPairs RunPairsOf(TRef ARunRef, TPack ARunPack)
{
  TPairs pairs;
  const double loadBefore = LoadAverage();
  if (!ARunRef().Ok || !ARunPack().Ok) return pairs;
  for (int i = 0; i < Pairs(); i++) {
    const TRunTimes r = ARunRef();
    const TRunTimes p = ARunPack();
    if (!r.Ok || !p.Ok) return pairs;
    pairs.WallRatio.push_back(p.Wall / r.Wall);
    pairs.CpuRatio.push_back(p.Cpu / r.Cpu);
    pairs.SwitchRatio.push_back(r.Switches ? static_cast<double>(p.Switches) / static_cast<double>(r.Switches) : 0);
    pairs.Ref.push_back(r);
    pairs.Pack.push_back(p);
  }
  pairs.Load = (loadBefore + LoadAverage()) / 2;
  pairs.Ok = true;
  return pairs;
}

inline TPairs RunPairs(const std::vector<std::string>& ARef, const std::vector<std::string>& APack,
                       const std::vector<std::string>& AEnv = {})
{
  return RunPairsOf([&] { return Run(ARef, AEnv); }, [&] { return Run(APack, AEnv); });
}

// The median of one figure of the runs.
inline double Median(const std::vector<TRunTimes>& ARuns, double TRunTimes::*AFigure)
{
  std::vector<double> v;
  for (const TRunTimes& r : ARuns) v.push_back(r.*AFigure);
  return Median(v);
}

} // namespace PairedRuns
