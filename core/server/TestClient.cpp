/*
 * Connects as a client and prints a console line for each accepted connection and each chunk
 * message that arrives; the constructor runs the loop itself.
 */
#include "core/server/TestClient.h"

#include <thread>

#include "core/ConsoleOutput.h"
#include "core/GameMessages.h"

namespace Tav {

TestClient::TestClient() {
    client_ = new Client(this, false);
    // Polls the client with no sleep, yielding the time slice between updates.
    for (;;) {
        client_->Update();
        std::this_thread::yield();
    }
}

void TestClient::OnPacket(Net::Packet* packet) {
    if (!packet || packet->length == 0 || !packet->data)
        return;
    const char* line = nullptr;
    if (packet->data[0] == Net::ID_CONNECTION_REQUEST_ACCEPTED)
        line = "Our connection request has been accepted.";
    else if (packet->data[0] == ID_CHUNK_DATA)
        line = "Chunk received";
    if (line)
        PrintConsoleLine(line);
}

}  // namespace Tav
