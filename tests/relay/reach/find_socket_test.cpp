// find_socket_test.cpp: the find socket on this system's own sockets, over loopback: a datagram
// comes with its sender's address and is answered there, a longer one is cut to the buffer, and a
// read that waits is woken by Close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/stream.h"
#include "relay/reach/find.h"

namespace vantoric {
namespace {

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(FindSocket, ReadsCutsAnswersAndWakesOnClose) {
  auto [relay, err] = listenFindUDP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  auto [phone, perr] = listenFindUDP("127.0.0.1:0");
  ASSERT_FALSE(perr) << perr.Text();
  udpAddr to{{127, 0, 0, 1}, portOf(relay->LocalAddr())};

  ASSERT_FALSE(phone->WriteTo(std::string(300, 'x'), to));
  ASSERT_FALSE(phone->WriteTo("find", to));
  char buf[257];
  udpAddr from;
  auto [n, rerr] = relay->ReadFrom(buf, sizeof buf, &from);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(n, sizeof buf) << "a longer datagram is cut to the buffer";
  auto [m, merr] = relay->ReadFrom(buf, sizeof buf, &from);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(std::string(buf, m), "find");
  EXPECT_EQ(from.ip, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(from.port, portOf(phone->LocalAddr()));

  ASSERT_FALSE(relay->WriteTo("answer", from));
  udpAddr back;
  auto [k, kerr] = phone->ReadFrom(buf, sizeof buf, &back);
  ASSERT_FALSE(kerr) << kerr.Text();
  EXPECT_EQ(std::string(buf, k), "answer");

  // A read with nothing to read waits until Close, however soon that comes.
  auto reading = std::async(std::launch::async, [&] {
    char b[16];
    udpAddr f;
    return relay->ReadFrom(b, sizeof b, &f).err;
  });
  relay->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "Close did not wake the read";
  EXPECT_TRUE(reading.get().Is(base::ErrClosed));
  EXPECT_TRUE(relay->WriteTo("late", from).Is(base::ErrClosed));
}

}  // namespace
}  // namespace vantoric
