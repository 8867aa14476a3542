// history.h: one point per machine per minute for the last 24 hours, kept in memory,
// saved to history.json and served to phones for charts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vantoric {

struct point {
  int64_t at = 0;  // start of the minute, Unix seconds
  bool up = false;
  std::optional<double> cpu;
  std::optional<uint64_t> mem, rx, tx;
};
base::OJson toJSON(const point& p);
// Reads one point; false when it is not an object of the right form.
bool pointFromJSON(const base::OJson& v, point* p);

struct meanAcc {
  double mean = 0;
  int64_t n = 0;
  void add(double v) {
    n++;
    mean += (v - mean) / static_cast<double>(n);
  }
};

struct minuteAcc {
  int64_t at = 0;
  bool up = false;
  double cpuSum = 0;
  int64_t cpuN = 0;
  meanAcc mem, rx, tx;
  point toPoint() const;
};

struct series {
  std::vector<point> points;  // closed minutes, ascending at
  std::optional<minuteAcc> open;
  void close();
  void prune(base::Time t);
};

// Safe from any thread: every method takes mu for its short, I/O-free work.
struct history {
  // One sample of a machine after a round; total memory is not kept.
  void add(const std::string& id, base::Time t, bool reachable, std::optional<double> cpu,
           std::optional<uint64_t> mem, std::optional<uint64_t> total, std::optional<uint64_t> rx,
           std::optional<uint64_t> tx);
  // Closed minutes after since, at most maxOut, and whether more remain.
  std::pair<std::vector<point>, bool> query(const std::string& id, int64_t since);
  // The last 24 hours of every machine, the open minute included, for saving.
  std::map<std::string, std::vector<point>> snapshot(base::Time t);
  // Installs saved points (those of the last 24 hours) at start.
  void load(const std::map<std::string, std::vector<point>>& saved, base::Time t);

  std::mutex mu;                    // guards m
  std::map<std::string, series> m;  // machine id -> its series
  size_t maxOut = 2000;
};

// history.json's form: machine id -> points.
base::OJson historyToJSON(const std::map<std::string, std::vector<point>>& h);
base::Result<std::map<std::string, std::vector<point>>> historyFromJSON(const base::OJson& v);

}  // namespace vantoric
