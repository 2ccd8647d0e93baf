#pragma once
// How a command shows a core error under its own heading: "{lead}{heading}:
// {message}", the message by user_message_for_error. Some codes' messages
// only repeat the heading ("引擎启动失败"); the cause then lives in the
// error's taken ports (said in words: busy_ports_message) or its detail (an
// engine's exit with its last output lines, the TUN hint), and it takes the
// message's place, redacted, so the user reads why once instead of
// "引擎启动失败: 引擎启动失败" and need not dig the reason out of the
// encrypted log. A detail's log form such as "port_in_use(ports=[..], ..)"
// stays in the log.

#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "foundation/transport_failure.h"

namespace quelt::cli {

// The whole text, one line with its line end. When the message equals
// `heading`: the cause in its place (the taken ports, else a request that
// got no answer in words, see transport_failure_text, else failure_cause of
// the detail), or the heading alone when the error carries none of them.
std::string core_failure_text(std::string_view lead, std::string_view heading,
                              const CoreError& error);

// The cause a detail names, redacted, printable and cut at 160 columns ("…" marks a
// cut): when it quotes the engine's output (after " | ", lines joined by
// " ⏎ "), the engine's own last fatal line, else its last error line, else
// the part before the quote; otherwise the detail's first non-blank line.
std::string failure_cause(std::string_view detail);

// What the user reads for a request that got no answer: the error table's
// net_* message for the transport's failure kind, then " (host)" when the
// host is known ("无法连接服务器 (panel.example:8443)"); printable. The HTTP
// client's own English sentence stays in the log. The one mapping from
// transport failures to screen text.
std::string transport_failure_text(const TransportFailure& failure);

// The reason of `error` for a line that has its own heading: without a
// server message, the taken ports it names, else a request that got no
// answer in words, else the cause its detail names; otherwise
// user_message_for_error.
std::string failure_reason(const CoreError& error);

// core_failure_text(lead, "引擎启动失败", error) on standard error, unless
// Ctrl+C has begun the program's ending: its clean-up may itself have
// ended that start's engine, and the main flow draws nothing past it
// (hold_if_interrupted, which then never returns).
void print_engine_start_failure(std::string_view lead, const CoreError& error);

}  // namespace quelt::cli
