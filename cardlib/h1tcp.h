// H1DLLNT.DLL over ISO-on-TCP (RFC 1006): the card library's eight entries,
// carrying each H1 transport connection as a TCP connection with TPKT and
// ISO 8073 class 0 framing. The blocks are those of the card-library
// interface, kesta/card_abi/blocks.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kesta/card_abi/entries.h"
#include "kesta/card_abi/statuses.h"

#if defined(_WIN32)
#define H1TCP_API extern "C" __stdcall
#else
#define H1TCP_API extern "C" __attribute__((visibility("default")))
#endif

namespace h1tcp {

// Where the station map is read from at every connect: the file the
// environment variable names, else this file in the current directory.
// Lines: "<card> <station address, 12 hex digits or *> = <host>[:<port>]".
inline constexpr char kConfigEnvVar[] = "H1TCP_CONFIG";
inline constexpr char kConfigFileName[] = "H1TCP.CFG";
inline constexpr char kDefaultPort[] = "102";

// Connections open at once.
inline constexpr uint16_t kMaxConnections = 256;

// Status words the library writes into a block: 0 done, 2 and 12 as the
// driver knows them; the others are failures. Their names and words are
// the rows of kesta/card_abi/statuses.h; docs/card-statuses.md says when
// each comes and what to do. H1 connections (map lines "h1:IFACE") use 2,
// 12, 24, 25, 26, 28, 30, 32, 34 and 35 of the ISO-on-TCP ones and 50 to 54.
//
// A connection closed by a failure keeps its number: a receive on it
// repeats the failure's status, and the next send first connects again
// (with the connect statuses above on failure). A message also starts on a
// fresh connection when the peer has closed the old one meanwhile, or when
// any bytes arrived while no request was outstanding (the rest of an
// answer nobody read, or a copy the peer sent again): they are looked for
// right before the next message goes out. Fetch/Write answers carry no
// request id, so an answer that arrives after the next request has gone out
// cannot be told from that request's answer; the library cannot exclude it.
//
// Pieces of one message (the "more follows" bit) are gathered and go out
// together, as DT TPDUs of the negotiated size in one send, when the last
// piece comes; gathered pieces go out earlier when a later piece finds them
// older than the send timeout or no room left behind them.
// A receive that fails after some data of the message arrived delivers that
// data with status 12 and the failure with the next call.
inline constexpr uint16_t kStatusDone = kesta::kH1StatusDone;
inline constexpr uint16_t kStatusTableFull = kesta::kH1StatusAllConnectionsUsed;
inline constexpr uint16_t kStatusMoreData = kesta::kH1StatusMoreData;
inline constexpr uint16_t kStatusNoConfig = 20;
inline constexpr uint16_t kStatusNoMapping = 21;
inline constexpr uint16_t kStatusUnresolved = 22;
inline constexpr uint16_t kStatusRefused = 23;
inline constexpr uint16_t kStatusConnectTimeout = 24;
inline constexpr uint16_t kStatusPeerRefused = 25;
inline constexpr uint16_t kStatusBadConfirm = 26;
inline constexpr uint16_t kStatusNoSocket = 27;
inline constexpr uint16_t kStatusBadConnectBlock = 28;
inline constexpr uint16_t kStatusBadMapLine = 29;
inline constexpr uint16_t kStatusUnknownConnection = 30;
inline constexpr uint16_t kStatusSendFailed = 31;
inline constexpr uint16_t kStatusReceiveTimeout = 32;
inline constexpr uint16_t kStatusPeerClosed = 33;
inline constexpr uint16_t kStatusMalformed = 34;
inline constexpr uint16_t kStatusBadLength = 35;
inline constexpr uint16_t kStatusMapUnreadable = 36;
inline constexpr uint16_t kStatusNoRawPermission = 50;
inline constexpr uint16_t kStatusInterfaceUnusable = 51;
inline constexpr uint16_t kStatusNoConfirmAfterRetries = 52;
inline constexpr uint16_t kStatusPeerDisconnected = 53;
inline constexpr uint16_t kStatusRetriesExhausted = 54;
// The station refused the connection for congestion (a DR saying so): try again.
inline constexpr uint16_t kStatusPeerBusy = 55;
// Every status the library gives has its row in the one table.
static_assert(kesta::IsCardStatus(kStatusNoConfig) && kesta::IsCardStatus(kStatusNoMapping) &&
              kesta::IsCardStatus(kStatusUnresolved) && kesta::IsCardStatus(kStatusRefused) &&
              kesta::IsCardStatus(kStatusConnectTimeout) && kesta::IsCardStatus(kStatusPeerRefused) &&
              kesta::IsCardStatus(kStatusBadConfirm) && kesta::IsCardStatus(kStatusNoSocket) &&
              kesta::IsCardStatus(kStatusBadConnectBlock) && kesta::IsCardStatus(kStatusBadMapLine) &&
              kesta::IsCardStatus(kStatusUnknownConnection) && kesta::IsCardStatus(kStatusSendFailed) &&
              kesta::IsCardStatus(kStatusReceiveTimeout) && kesta::IsCardStatus(kStatusPeerClosed) &&
              kesta::IsCardStatus(kStatusMalformed) && kesta::IsCardStatus(kStatusBadLength) &&
              kesta::IsCardStatus(kStatusMapUnreadable) && kesta::IsCardStatus(kStatusNoRawPermission) &&
              kesta::IsCardStatus(kStatusInterfaceUnusable) &&
              kesta::IsCardStatus(kStatusNoConfirmAfterRetries) &&
              kesta::IsCardStatus(kStatusPeerDisconnected) && kesta::IsCardStatus(kStatusRetriesExhausted) &&
              kesta::IsCardStatus(kStatusPeerBusy));

// Entry results: 0 accepted (the status word tells the outcome); a connect
// that fails returns its status as the result too, so that the caller's log
// shows it. H1StoppeVerbindung returns 30 for an unknown number; the
// defaults entries return 35 for a block whose size word is below 46.

// Library timeouts until H1SetzeStandardwerte sets them (milliseconds).
inline constexpr uint32_t kDefaultReceiveTimeoutMs = 4750;  // defaults block offset 8
inline constexpr uint32_t kDefaultSendTimeoutMs = 4750;     // offset 10
inline constexpr uint32_t kDefaultConnectTimeoutMs = 5000;  // offset 30

}  // namespace h1tcp

H1TCP_API uint16_t H1DriverOpen(void);
H1TCP_API uint16_t H1DriverClose(void);
H1TCP_API uint16_t H1StarteVerbindungKarte(void* connectBlock);
H1TCP_API uint16_t H1StoppeVerbindung(uint16_t connection);
H1TCP_API uint16_t H1SendeDaten(void* transferBlock);
H1TCP_API uint16_t H1LeseDaten(void* transferBlock);
H1TCP_API uint16_t H1HoleStandardwerte(void* defaultsBlock);
H1TCP_API uint16_t H1SetzeStandardwerte(void* defaultsBlock);

// The entries have exactly the types the driver binds them as.
static_assert(std::is_same_v<decltype(&H1DriverOpen), kesta::H1DriverOpenFn> &&
              std::is_same_v<decltype(&H1DriverClose), kesta::H1DriverCloseFn> &&
              std::is_same_v<decltype(&H1StarteVerbindungKarte), kesta::H1StarteVerbindungKarteFn> &&
              std::is_same_v<decltype(&H1StoppeVerbindung), kesta::H1StoppeVerbindungFn> &&
              std::is_same_v<decltype(&H1SendeDaten), kesta::H1SendeDatenFn> &&
              std::is_same_v<decltype(&H1LeseDaten), kesta::H1LeseDatenFn> &&
              std::is_same_v<decltype(&H1HoleStandardwerte), kesta::H1HoleStandardwerteFn> &&
              std::is_same_v<decltype(&H1SetzeStandardwerte), kesta::H1SetzeStandardwerteFn>);
