// status_windows_test.cpp: the Windows interface table's sum, on tables made up in memory. The
// Linux readers' cases are in status_test.cpp.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/sys_windows.h"

#include <iphlpapi.h>

#include "machine/status_windows.h"

namespace vantoric {
namespace {

struct row {
  DWORD type;
  std::string descr;
  DWORD in, out;
  DWORD descrLen = DWORD(-1);  // the description's length unless set
};

std::vector<uint8_t> table(const std::vector<row>& rows) {
  std::vector<uint8_t> buf(offsetof(MIB_IFTABLE, table) + rows.size() * sizeof(MIB_IFROW), 0);
  auto* t = reinterpret_cast<MIB_IFTABLE*>(buf.data());
  t->dwNumEntries = DWORD(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    MIB_IFROW& r = t->table[i];
    r.dwType = rows[i].type;
    std::memcpy(r.bDescr, rows[i].descr.data(), std::min<size_t>(rows[i].descr.size(), 256));
    r.dwDescrLen = rows[i].descrLen == DWORD(-1) ? DWORD(rows[i].descr.size()) : rows[i].descrLen;
    r.dwInOctets = rows[i].in;
    r.dwOutOctets = rows[i].out;
  }
  return buf;
}

constexpr DWORD ethernet = 6, wifi = 71, loopback = 24;

TEST(sumIfTable, countsWhatTheTableHoldsWhole) {
  std::vector<row> rows = {
      {ethernet, "Intel(R) Ethernet Connection", 100, 10},
      {loopback, "Software Loopback Interface 1", 1000, 1000},
      {wifi, "Tailscale Tunnel", 2000, 2000},
      {ethernet, "Microsoft KM-TEST Loopback Adapter", 3000, 3000},
      // No hardware address, a description that claims more bytes than the field has.
      {wifi, std::string(256, 'w'), 200, 20, 100000},
  };
  auto full = table(rows);
  struct {
    const char* name;
    size_t len;
    netBytes want;
  } cases[] = {
      {"whole", full.size(), {300, 30, true}},
      {"last row cut", full.size() - 1, {100, 10, true}},
      {"only the count", offsetof(MIB_IFTABLE, table), {0, 0, false}},
      {"less than the count", 2, {0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netBytes got = sumIfTable(full.data(), c.len);
    EXPECT_EQ(got.rx, c.want.rx);
    EXPECT_EQ(got.tx, c.want.tx);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

// The 32-bit counters of several interfaces add up past 32 bits.
TEST(sumIfTable, sumsInSixtyFourBits) {
  auto t = table({{ethernet, "a", 0xFFFFFFFF, 0xFFFFFFF0}, {wifi, "b", 0xFFFFFFFF, 0x20}});
  netBytes got = sumIfTable(t.data(), t.size());
  EXPECT_EQ(got.rx, 0x1FFFFFFFEull);
  EXPECT_EQ(got.tx, 0x100000010ull);
  EXPECT_TRUE(got.ok);
}

}  // namespace
}  // namespace vantoric
#endif
