// The card library's statuses, one row each: the number a block carries,
// a short name, and words that say what happened. The card library's log
// lines and every host that explains a status take them from here;
// docs/card-statuses.md says when each comes and what to do about it.
#pragma once

#include <cstdint>

namespace kesta {

struct CardStatus {
  uint16_t number;
  const char* name;
  const char* words;
};

inline constexpr CardStatus kCardStatuses[] = {
    {0, "done", "done"},
    {2, "table of 256 connections full", "every connection of the card library's table is in use"},
    {3, "busy", "the card library was busy, also when asked again"},
    {12, "more data", "more of the message was still to come"},
    {20, "no map file", "no station map file"},
    {21, "no map line", "no map line for this card and station address"},
    {22, "host not resolved", "the host name of the map line was not resolved"},
    {23, "refused or unreachable", "TCP connection refused or network unreachable"},
    {24, "connect timeout", "no TCP connection or no connection confirm in time"},
    {25, "peer refused the connection", "the peer refused the transport connection"},
    {26, "malformed confirm", "the peer's connection confirm was malformed"},
    {27, "no sockets", "no socket could be created"},
    {28, "bad connect block", "bad address or TSAP length in the connect block"},
    {29, "no map line", "no map line matched, and the map file has a line it cannot read: look for a typo"},
    {30, "unknown connection number", "the card library knows no such connection"},
    {31, "send failed", "sending failed, the connection is closed"},
    {32, "receive timeout", "no answer in time"},
    {33, "peer closed", "the peer closed the connection"},
    // A bad TPKT header over ISO-on-TCP, a TPDU that breaks the protocol on
    // either transport.
    {34, "malformed data", "the peer sent a malformed TPKT or TPDU, or one the protocol does not allow there"},
    {35, "bad block length", "bad length in the transfer block"},
    {36, "map file unreadable",
     "the station map cannot be read: no permission, no regular file, over 1 MiB, a read error, or not "
     "read within the connect timeout"},
    // H1 frames on an interface ("h1:IFACE" map lines).
    {50, "no raw frame permission", "no permission for raw Ethernet frames: the program needs CAP_NET_RAW"},
    {51, "interface not found or down", "the network interface of the h1: map line is not there or is down"},
    {52, "no CC after every try",
     "no connection confirm after every try: station address, cable, or the module's connection not "
     "configured?"},
    {53, "peer disconnected", "the station ended the connection or fell silent"},
    {54, "retries exhausted", "no acknowledgement after every try in the middle of a message"},
    {55, "station busy", "the station is busy (congestion); try again"},
};

// Whether the table has a row for `number`; compares numbers only, so it
// stays a constant expression in every build (sanitizers included).
constexpr bool IsCardStatus(uint16_t number) {
  for (const CardStatus& s : kCardStatuses) {
    if (s.number == number) return true;
  }
  return false;
}

// The row of a status, or nullptr for a number the card library never gives.
constexpr const CardStatus* FindCardStatus(uint16_t number) {
  for (const CardStatus& s : kCardStatuses) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

}  // namespace kesta
