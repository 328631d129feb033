// Reading /proc/net/tcp and tcp6 lines, and which listeners a connection to
// 127.0.0.1:9222 reaches. The addresses are in the kernel's form on a
// little-endian machine (each 32-bit word's bytes in host order).
#include <gtest/gtest.h>

#include <bit>

#include "platform/proc_info.h"

namespace merivane {
namespace {

std::string v4_line(const char* local, const char* state, unsigned uid, unsigned long inode) {
  return "   3: " + std::string(local) + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0";
}

std::string v6_line(const char* local, const char* state, unsigned uid, unsigned long inode) {
  return "   0: " + std::string(local) + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0";
}

TEST(ProcNetLine, AddressesPortsOwnersAndStates) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "table written for little-endian";
  struct Case {
    std::string line;
    const char* address;
    uint16_t port;
    bool listening;
    bool reached;  // from 127.0.0.1
  };
  const Case cases[] = {
      {v4_line("0100007F:2406", "0A", 1000, 11), "127.0.0.1", 9222, true, true},
      {v4_line("00000000:2406", "0A", 1000, 12), "0.0.0.0", 9222, true, true},
      {v4_line("0200007F:2406", "0A", 65534, 13), "127.0.0.2", 9222, true, false},
      {v4_line("0100007F:2407", "0A", 1000, 14), "127.0.0.1", 9223, true, true},
      {v4_line("0100007F:2406", "01", 1000, 15), "127.0.0.1", 9222, false, true},  // established
      {v4_line("0101A8C0:2406", "0A", 1000, 16), "192.168.1.1", 9222, true, false},
      {v6_line("00000000000000000000000000000000:2406", "0A", 65534, 21), "::", 9222, true, true},
      {v6_line("00000000000000000000000001000000:2406", "0A", 65534, 22), "::1", 9222, true, false},
      {v6_line("0000000000000000FFFF00000100007F:2406", "0A", 1000, 23), "::ffff:127.0.0.1", 9222, true, true},
      {v6_line("0000000000000000FFFF00000200007F:2406", "0A", 1000, 24), "::ffff:127.0.0.2", 9222, true, false},
      {v6_line("0000000000000000FFFF000000000000:2406", "0A", 1000, 25), "::ffff:0.0.0.0", 9222, true, true},
  };
  for (const auto& c : cases) {
    auto e = parse_proc_net_line(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->address, c.address) << c.line;
    EXPECT_EQ(e->port, c.port) << c.line;
    EXPECT_EQ(e->listening, c.listening) << c.line;
    EXPECT_EQ(reached_from_ipv4_loopback(e->address), c.reached) << c.line;
  }
  auto e = parse_proc_net_line(v4_line("0200007F:2406", "0A", 65534, 13));
  EXPECT_EQ(e->uid, 65534u);
  EXPECT_EQ(e->inode, 13u);
}

TEST(ProcNetLine, LinesNotInTheTablesFormAreSkipped) {
  const std::string bad[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "",
      "   3: 0100007F240E 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11",     // no colon
      "   3: 0100007:2406 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11",      // short address
      "   3: 0100007F:G406 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11",     // not hex
      "   3: 0100007F:12406 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11",    // port too big
      "   3: 0100007F:2406 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 11",     // uid
      "   3: 0100007F:2406 00000000:0000 0A 00000000:00000000 00:00000000",                     // cut short
      "   3 0100007F:2406 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11",      // slot
  };
  for (const auto& line : bad) EXPECT_FALSE(parse_proc_net_line(line)) << line;
}

TEST(ReachableListeners, OnlyWhatAConnectionTo127001Reaches) {
  auto entry = [](const char* address, uint16_t port, uid_t uid, bool listening = true) {
    ProcNetEntry e;
    e.address = address;
    e.port = port;
    e.uid = uid;
    e.listening = listening;
    e.inode = 100 + uid;
    return e;
  };
  auto addresses = [](const std::vector<ProcNetEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.address + "/" + std::to_string(e.uid));
    return out;
  };
  using V = std::vector<std::string>;
  // Another user's listeners on other loopback addresses, another port and
  // a connection that is not listening: none reached.
  EXPECT_EQ(addresses(reachable_listeners({entry("127.0.0.2", 9222, 9), entry("::1", 9222, 9),
                                           entry("0.0.0.0", 9223, 9), entry("127.0.0.1", 9222, 9, false)},
                                          9222)),
            V{});
  // `::` alone takes IPv4 unless it is IPV6_V6ONLY, which the table cannot
  // show: it counts.
  EXPECT_EQ(addresses(reachable_listeners({entry("::", 9222, 9)}, 9222)), (V{"::/9"}));
  // Beside another user's IPv4 listener it must be IPV6_V6ONLY (the system
  // refuses the second bind otherwise): only the IPv4 one is reached.
  EXPECT_EQ(addresses(reachable_listeners({entry("127.0.0.1", 9222, 1000), entry("::", 9222, 9)}, 9222)),
            (V{"127.0.0.1/1000"}));
  EXPECT_EQ(addresses(reachable_listeners({entry("::", 9222, 9), entry("::ffff:127.0.0.1", 9222, 1000)}, 9222)),
            (V{"::ffff:127.0.0.1/1000"}));
  // The same user's may share the port (SO_REUSEPORT): both count.
  EXPECT_EQ(addresses(reachable_listeners({entry("0.0.0.0", 9222, 1000), entry("::", 9222, 1000)}, 9222)),
            (V{"0.0.0.0/1000", "::/1000"}));
}

}  // namespace
}  // namespace merivane
