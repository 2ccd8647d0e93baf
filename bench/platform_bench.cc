// Benchmarks of the platform wrappers. Each wrapper adds its own functions.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base64.h"
#include "platform/json_reader.h"
#include "platform/yaml.h"

namespace {

// One MiB (1 << 20 = 1,048,576 bytes) of i*131+7 truncated to a char. Because 131 is odd, each run
// of 256 bytes holds every byte value once; for example, bytes 0 and 1 are 7 and 138.
std::string mib_of_bytes() {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void BM_Base64Encode1MiB(benchmark::State& state) {
  const std::string bytes = mib_of_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelt::base64::encode(bytes, quelt::base64::Alphabet::Standard,
                                                   quelt::base64::Padding::With));
  }
  // Throughput counts the 1,048,576 raw input bytes on each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode1MiB);

void BM_Base64DecodeStrict1MiB(benchmark::State& state) {
  // The text is encoded once, before the loop, so only decoding is timed.
  const std::string text = quelt::base64::encode(mib_of_bytes(), quelt::base64::Alphabet::Standard,
                                                 quelt::base64::Padding::With);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelt::base64::decode_strict(text, quelt::base64::Alphabet::Standard,
                                                          quelt::base64::Padding::With));
  }
  // Throughput here counts encoded characters, not decoded bytes: 1,048,576 bytes pad out to
  // 349,526 groups of four, which is 1,398,104 characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeStrict1MiB);

// A subscription document as providers send it: wrapped at 76 columns.
void BM_Base64DecodeLenientWrapped1MiB(benchmark::State& state) {
  const std::string flat = quelt::base64::encode(mib_of_bytes(), quelt::base64::Alphabet::Standard,
                                                 quelt::base64::Padding::With);
  std::string wrapped;
  // Cuts the text into 76-character lines, each ending in a newline, the last one included.
  // 1,398,104 characters make 18,396 full lines and a last line of 8, so the wrapped text has
  // 18,397 newlines.
  for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(quelt::base64::decode_lenient(wrapped));
  // The rate counts the newlines too: 1,398,104 + 18,397 = 1,416,501 bytes on each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wrapped.size()));
}
BENCHMARK(BM_Base64DecodeLenientWrapped1MiB);

}  // namespace

// ---- JSON: the strict reader over a list of records, as node lists and
// stores are read.
namespace {

struct BenchRecord {
  std::string id;
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::optional<double> rate;
};

std::string bench_record_list(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    // For i = 0 this yields {"id":"node-0","name":"香港 0 1.5x","port":443,...}. The raw string
    // keeps b\n as a JSON escape that the reader has to unescape, and the "unknown" member has no
    // field in the record below. Ports run from 443 to 1442, so they fit the uint16 field.
    text += R"({"id":"node-)" + std::to_string(i) + R"(","name":"香港 )" + std::to_string(i) +
            R"( 1.5x","port":)" + std::to_string(443 + i % 1000) +
            R"(,"group":null,"tags":["a","b\n"],"rate":1.5,"unknown":{"x":[1,2,3]}})";
  }
  return text + "]";
}

void BM_JsonStrictReadRecordList(benchmark::State& state) {
  using namespace quelt::json;
  // Being static, the record is built once, however many times the benchmark function runs.
  static const Record<BenchRecord> record = Record<BenchRecord>("struct BenchRecord")
                                                .field("id", &BenchRecord::id)
                                                .field("name", &BenchRecord::name)
                                                .field("port", &BenchRecord::port)
                                                .field("group", &BenchRecord::group)
                                                .field("tags", &BenchRecord::tags)
                                                .field("rate", &BenchRecord::rate);
  // The count comes from Arg(10000) at registration.
  const int count = static_cast<int>(state.range(0));
  const std::string text = bench_record_list(count);
  for (auto _ : state) {
    auto list = read_text(
        text, [](Source& s) { return read_seq(s, [](Source& e) { return record.read(e); }); });
    // A failed read or a wrong record count marks the run as errored instead of reporting a rate.
    if (!list || list->size() != static_cast<std::size_t>(count))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonStrictReadRecordList)->Arg(10000);

// Parses the same 10,000-record text into a generic value with no record mapping, as a point of
// comparison with the strict reader above.
void BM_JsonParseValue(benchmark::State& state) {
  const std::string text = bench_record_list(10000);
  for (auto _ : state) benchmark::DoNotOptimize(quelt::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseValue);

}  // namespace

// ---- YAML bridge: a Clash subscription's proxy list read into JSON, and the
// generated configuration's proxies written back as YAML.
namespace {

// Two header lines, then 15 lines per proxy, including a nested ws-opts map with headers under it.
std::string clash_proxy_list(int count) {
  std::string text = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "  - name: \"🇭🇰 香港 " + n + " | 1.5x\"\n";
    text += "    type: vmess\n";
    text += "    server: node" + n + ".example.com\n";
    text += "    port: " + std::to_string(443 + i % 1000) + "\n";
    // Left-pads the index with zeros to 12 digits, so i = 42 ends the uuid in 000000000042. The
    // min keeps the pad count from wrapping below zero for an index longer than 12 digits.
    text += "    uuid: 1f0e3dad-9990-4c2e-8c3a-" +
            std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n + "\n";
    text += "    alterId: 0\n";
    text += "    cipher: auto\n";
    text += "    tls: true\n";
    text += "    skip-cert-verify: false\n";
    text += "    udp: true\n";
    text += "    network: ws\n";
    text += "    ws-opts:\n";
    text += "      path: /ray\n";
    text += "      headers:\n";
    text += "        Host: cdn.example.com\n";
  }
  return text;
}

void BM_YamlReadProxyList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string text = clash_proxy_list(count);
  for (auto _ : state) {
    auto doc = quelt::yaml::read_ordered(text);
    // Checks that every generated proxy reached the "proxies" sequence.
    if (!doc || (*doc)["proxies"].size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlReadProxyList)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_YamlWriteProxyList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // The document is read once, outside the loop; a failed read skips the benchmark and returns
  // before any iteration.
  const auto doc = quelt::yaml::read_ordered(clash_proxy_list(count));
  if (!doc) {
    state.SkipWithError("read failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quelt::yaml::write(*doc);
    if (!text) state.SkipWithError("write failed");
    // Keeps the size of the latest output, 0 after a failed write, because the rate below needs a
    // size measured inside the loop.
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_YamlWriteProxyList)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
