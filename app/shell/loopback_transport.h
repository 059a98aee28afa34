// loopback_transport.h: the test transport. An HTTP server on 127.0.0.1 at a free port that
// serves the embedded files and carries calls and events with the same answers as the window:
//   POST /invoke/<name>  a JSON body ("application/json"); any other content type is a bytes payload
//   GET  /events         server-sent events, one JSON object {"event": name, "payload": value} each
//   GET  /...            the embedded files through the context's resolver
// Every request must carry the run's random token in the "X-Brindlemoor-Token" header and the Host
// "127.0.0.1:<port>"; anything else gets 403. It sends no CORS headers. The program starts it only
// when given its test flag, so otherwise no port is open.
// Thread contract: any thread may call send_event; the destructor stops the server and its streams.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/shell/context.h"
#include "app/shell/transport.h"
#include "base/result.h"

namespace app::shell {

inline constexpr const char* loopback_token_header = "X-Brindlemoor-Token";

class LoopbackTransport final : public Transport {
public:
    struct Options {
        // Admits a 32 MiB clip written as a JSON array of byte values.
        std::size_t max_body_bytes = std::size_t{144} << 20;
    };

    static base::Result<std::unique_ptr<LoopbackTransport>> start(const AppContext& context, const Bridge& bridge,
                                                                   Options options);
    ~LoopbackTransport() override;
    LoopbackTransport(const LoopbackTransport&) = delete;
    LoopbackTransport& operator=(const LoopbackTransport&) = delete;

    int port() const;
    const std::string& token() const;
    void send_event(const std::string& name, const std::string& payload_json) override;

    struct Impl;

private:
    explicit LoopbackTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace app::shell
