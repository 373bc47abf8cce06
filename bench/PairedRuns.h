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

struct TRunTimes {
  double Wall = 0;
  double Cpu = 0;
  bool Ok = false;
};

// Runs a program without a shell, every output thrown away, in AEnv (this
// process's environment when empty); its wall time and the processor time
// of it and its children.
inline TRunTimes Run(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv = {})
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
  TRunTimes t;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), AEnv.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return t;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return t;
  t.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  t.Cpu = sec(usage.ru_utime) + sec(usage.ru_stime);
  t.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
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
  std::vector<double> WallRatio, CpuRatio;   // pack / reference
  std::vector<TRunTimes> Ref, Pack;
  double Load = 0;                           // the load average, before and after
  bool Ok = false;                           // every run succeeded
};

// One unmeasured pair first (the inputs and both programs' libraries into
// the page cache), then Pairs() pairs in turn, reference first.
inline TPairs RunPairs(const std::vector<std::string>& ARef, const std::vector<std::string>& APack,
                       const std::vector<std::string>& AEnv = {})
{
  TPairs pairs;
  const double loadBefore = LoadAverage();
  if (!Run(ARef, AEnv).Ok || !Run(APack, AEnv).Ok) return pairs;
  for (int i = 0; i < Pairs(); i++) {
    const TRunTimes r = Run(ARef, AEnv);
    const TRunTimes p = Run(APack, AEnv);
    if (!r.Ok || !p.Ok) return pairs;
    pairs.WallRatio.push_back(p.Wall / r.Wall);
    pairs.CpuRatio.push_back(p.Cpu / r.Cpu);
    pairs.Ref.push_back(r);
    pairs.Pack.push_back(p);
  }
  pairs.Load = (loadBefore + LoadAverage()) / 2;
  pairs.Ok = true;
  return pairs;
}

// The median of one figure of the runs.
inline double Median(const std::vector<TRunTimes>& ARuns, double TRunTimes::*AFigure)
{
  std::vector<double> v;
  for (const TRunTimes& r : ARuns) v.push_back(r.*AFigure);
  return Median(v);
}

} // namespace PairedRuns
