// A peer's life cycle: Startup's checks, the bound port, the GUID kept over
// a restart.
#include <gtest/gtest.h>

#include <vector>

#include "net/Peer.h"
#include "tests/net/NetTestUtil.h"

using namespace NetTest;
using Net::Guid;

// None of the three refused calls may leave the peer active or bound, which the two checks after
// them confirm.
TEST(PeerLifeCycle, StartupChecksItsArguments) {
    PeerPtr p(Net::Peer::GetInstance());
    Net::SocketDescriptor sd(0, "127.0.0.1");
    EXPECT_EQ(p->Startup(0, &sd, 1), Net::INVALID_MAX_CONNECTIONS);
    EXPECT_EQ(p->Startup(4, nullptr, 0), Net::INVALID_SOCKET_DESCRIPTORS);
    Net::SocketDescriptor bad(0, "not an address");
    EXPECT_EQ(p->Startup(4, &bad, 1), Net::INVALID_SOCKET_DESCRIPTORS);
    EXPECT_FALSE(p->IsActive());
    EXPECT_EQ(p->GetBoundPort(), 0);

    // The descriptor asks for port 0, and a started peer reports a nonzero bound port; a second
    // Startup is refused rather than rebinding.
    ASSERT_EQ(p->Startup(4, &sd, 1), Net::STARTED);
    EXPECT_TRUE(p->IsActive());
    EXPECT_NE(p->GetBoundPort(), 0);
    EXPECT_EQ(p->Startup(4, &sd, 1), Net::ALREADY_STARTED);

    PeerPtr q(Net::Peer::GetInstance());
    // This needs p still running, so q's request for p's port has to fail to bind.
    Net::SocketDescriptor taken(p->GetBoundPort(), "127.0.0.1");
    EXPECT_EQ(q->Startup(4, &taken, 1), Net::SOCKET_FAILED_TO_BIND);

    // GUIDs are random, assigned, and kept over a restart.
    const Guid g = p->GetMyGUID();
    EXPECT_FALSE(g.IsUnassigned());
    // q's Startup failed, yet its GUID still differs from p's.
    EXPECT_NE(g, q->GetMyGUID());
    p->Shutdown();
    EXPECT_FALSE(p->IsActive());
    // After Shutdown the same descriptor starts again, and the GUID read before the restart must
    // come back unchanged.
    EXPECT_EQ(p->Startup(4, &sd, 1), Net::STARTED);
    EXPECT_EQ(p->GetMyGUID(), g);
}
