/*
 * Checks the conversions between tellurix3 protobuf messages and their wire bytes, JSON and log
 * text, and the WireValues container that holds metric values already encoded. Most tests walk a
 * table of named cases and print the case name on failure, so one bad row can be told from the
 * others. Messages are mostly built from protobuf text format. The WireValues tests share one
 * awkward set of samples and take protobuf's own serializer, or a container built afresh from the
 * expected entries, as the reference for the bytes.
 */
#include "backend/wire_forms.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "backend/wire_values.h"

namespace agent::backend {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Builds a message from protobuf text format. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so can't be used in a function that returns one. Text that fails to
// parse marks the test as failed, but the caller still goes on with the message it gets.
template <typename T>
T FromText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

TEST(WireBinary, ZeroFieldsAreNotTransmittedAndReadBackAsZero) {
  tellurix3::TransferRequest::MetricValue value;
  value.set_metric("m");
  value.set_tags("");
  value.set_value(0);
  const std::string bytes = value.SerializeAsString();
  // The first byte is the field number times 8 plus wire type 2 for a length-delimited field: 4 *
  // 8 + 2 = 34 = 0x22. Then come the length 1 and the letter itself. The empty tags and the zero
  // value add nothing.
  EXPECT_EQ(bytes, std::string("\x22\x01m", 3));  // field 4 only
  tellurix3::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(back, value));

  // A response that carries only Message (field 14).
  tellurix3::TransferResponse response;
  // Here the key is 14 * 8 + 2 = 114 = 0x72, followed by length 2. The numeric fields are absent
  // from the input, so their getters must fall back to 0.
  ASSERT_TRUE(response.ParseFromString(std::string("\x72\x02ok", 4)));
  EXPECT_EQ(response.total(), 0);
  EXPECT_EQ(response.invalid(), 0);
  EXPECT_EQ(response.latency(), 0);
  EXPECT_EQ(response.message(), "ok");
}

TEST(WireJson, WritesKeysInFieldOrderAndLeavesZeroValuesOut) {
  struct Case {
    std::string name;
    std::unique_ptr<Message> message;
    std::string json;
  };
  // Puts the parsed value on the heap so that the table can hold different message types through a
  // pointer to the Message base.
  auto mv = [](const std::string& text) {
    return std::make_unique<tellurix3::TransferRequest::MetricValue>(
        FromText<tellurix3::TransferRequest::MetricValue>(text));
  };
  // Several inputs name their fields in another order than the expected JSON, such as Token before
  // SessionId, so the output can't simply follow the input. 9007199254740993 is 2^53 + 1, which a
  // double can't hold; it would come out changed if integers were written by way of a double. An
  // integral double is written as 12, not 12.0. A list element stays even when it holds little, as
  // with the second metric.
  Case cases[] = {
      {"integral double, empty tags", mv(R"(Metric: "sys.host.cpu.idle" Endpoint: "127.0.0.2" Tags: "" Value: 12
             Timestamp: 1700000000 MetricType: "gauge" Frequency: 60)"),
       R"({"Metric":"sys.host.cpu.idle","Endpoint":"127.0.0.2","Value":12,)"
       R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      {"zero value", mv(R"(Metric: "m" Value: 0 Tags: "a=b")"), R"({"Metric":"m","Tags":"a=b"})"},
      {"negative zero", mv(R"(Metric: "m" Value: -0.0)"), R"({"Metric":"m"})"},
      {"fraction and large int64", mv(R"(Value: 0.25 Timestamp: 9007199254740993)"),
       R"({"Value":0.25,"Timestamp":9007199254740993})"},
      {"nested list and token",
       std::make_unique<tellurix3::TransferRequest>(FromText<tellurix3::TransferRequest>(
           R"(Token: "t" SessionId: "s" MetricValues { Metric: "a" Value: -1.5 }
              MetricValues { Metric: "b" })")),
       R"({"SessionId":"s","MetricValues":[{"Metric":"a","Value":-1.5},{"Metric":"b"}],)"
       R"("Token":"t"})"},
      {"empty message", std::make_unique<tellurix3::TransferRequest>(), "{}"},
      {"repeated numbers",
       std::make_unique<tellurix3::MonitorItemsResponse>(FromText<tellurix3::MonitorItemsResponse>(
           R"(SessionId: "x" MonitorPorts: [22, 80] MonitorProcesses { ProcessType: 2 })")),
       R"({"MonitorProcesses":[{"ProcessType":2}],"MonitorPorts":[22,80],"SessionId":"x"})"},
      {"alive request",
       std::make_unique<tellurix3::HeartbeatAliveRequest>(FromText<tellurix3::HeartbeatAliveRequest>(
           R"(Count: 3 TimeStamp: 1700000000 SessionId: "s" Ip: "127.0.0.2")")),
       R"({"Ip":"127.0.0.2","SessionId":"s","TimeStamp":1700000000,"Count":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJsonText(*c.message), c.json) << c.name;
}

TEST(WireJson, ReadsLeniently) {
  struct Case {
    std::string name;
    const Message* type;
    std::string json;
    std::optional<std::string> expected;  // text form; nullopt: the document fails
  };
  // The default instances live as long as the program and serve only as prototypes: New() on them
  // gives an empty message of the same concrete type, so one loop can handle all three.
  const Message* value = &tellurix3::TransferRequest::MetricValue::default_instance();
  const Message* request = &tellurix3::TransferRequest::default_instance();
  const Message* items = &tellurix3::MonitorItemsResponse::default_instance();
  // A null leaves a field unset, but a null inside a list still yields an empty element, so
  // positions are kept. Numbers are judged by value and not by spelling: 1e3 is accepted as 1000
  // while 1.5 is refused. The limits are tested from the outside, with 2^63 for int64, 2^32 and -1
  // for uint32 and 2^31 for int32, while 4294967295 is the largest uint32 and must pass.
  const Case cases[] = {
      {"any letter case", value, R"({"metric":"m","VALUE":1.5,"timeStamp":17})",
       R"(Metric: "m" Value: 1.5 Timestamp: 17)"},
      {"unknown keys and null", value, R"({"Foo":{"x":1},"Tags":null,"Value":3})", "Value: 3"},
      {"null document", value, "null", ""},
      {"integral exponent for an integer", value, R"({"Timestamp":1e3})", "Timestamp: 1000"},
      {"nested list", request, R"({"ip":"127.0.0.2","metricvalues":[{"Metric":"a"},null]})",
       R"(Ip: "127.0.0.2" MetricValues { Metric: "a" } MetricValues {})"},
      {"ports", items, R"({"MonitorPorts":[22,4294967295]})", "MonitorPorts: [22, 4294967295]"},
      {"string for a double", value, R"({"Metric":"m","Value":"1.5"})", std::nullopt},
      {"string deep in a list", request, R"({"Ip":"x","MetricValues":[{"Metric":"a","Value":"1"}]})", std::nullopt},
      {"number for a string", value, R"({"Metric":5})", std::nullopt},
      {"fraction for an integer", value, R"({"Timestamp":1.5})", std::nullopt},
      {"int64 overflow", value, R"({"Timestamp":9223372036854775808})", std::nullopt},
      {"negative uint32", items, R"({"MonitorPorts":[-1]})", std::nullopt},
      {"uint32 overflow", items, R"({"MonitorPorts":[4294967296]})", std::nullopt},
      {"int32 overflow", items, R"({"MonitorProcesses":[{"ProcessType":2147483648}]})", std::nullopt},
      {"object for a list", items, R"({"MonitorPorts":{"a":1}})", std::nullopt},
      {"array document", value, "[1]", std::nullopt},
      {"not JSON", value, R"({"Metric":)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Message> got(c.type->New());
    // Left over from an earlier use: a failed document must not keep it.
    const auto* stale = got->GetDescriptor()->FindFieldByName("SessionId");
    // MetricValue has no SessionId, so its Metric field takes the leftover instead. SetString
    // needs a descriptor of the message's own type, and a string field.
    if (stale == nullptr) stale = got->GetDescriptor()->FindFieldByName("Metric");
    got->GetReflection()->SetString(got.get(), stale, "stale");
    auto ok = FromJsonText(c.json, *got);
    if (!c.expected) {
      EXPECT_FALSE(ok.has_value()) << c.name;
      // A size of zero rules out more than the leftover: in the case with a string deep in a list,
      // Ip is valid and comes before the error, yet it must not survive either.
      EXPECT_EQ(got->ByteSizeLong(), 0u) << c.name << ": message not cleared";
      continue;
    }
    // ASSERT ends the whole test here, because the comparison below makes sense only for a
    // document that was read.
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error();
    std::unique_ptr<Message> want(c.type->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*c.expected, want.get())) << c.name;
    // The leftover matters for successful reads too. The null document expects an empty message,
    // so a reader that merged into the old content would still show "stale" here.
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *want))
        << c.name << ": got " << ToLogText(*got) << ", want " << ToLogText(*want);
  }
}

TEST(WireJson, RoundTripsAWrittenRequest) {
  // The values 0.1 and -1e-9 have no exact binary form, so they come back equal only if the writer
  // emits enough digits to identify the same double.
  const auto request = FromText<tellurix3::TransferRequest>(
      R"(SessionId: "s" Ip: "127.0.0.2" Token: "0123456789"
         MetricValues { Metric: "a" Endpoint: "e" Tags: "k=v" Value: 0.1 Timestamp: 17
                        MetricType: "gauge" Frequency: 60 }
         MetricValues { Metric: "b" Value: -1e-9 })");
  tellurix3::TransferRequest back;
  ASSERT_TRUE(FromJsonText(ToJsonText(request), back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(back, request)) << ToLogText(back);

  // The same text again, this time parsed by nlohmann first, so that the entry point taking a
  // ready JSON value must agree with the one taking text.
  tellurix3::TransferRequest parsed;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(ToJsonText(request)), parsed).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, request)) << ToLogText(parsed);
}

TEST(WireText, IsOneLineWithoutTheToken) {
  const auto request = FromText<tellurix3::TransferRequest>(
      R"(SessionId: "s" Ip: "127.0.0.2" Token: "0123456789"
         MetricValues { Metric: "a" Value: 1.5 Timestamp: 17 } MetricValues { Metric: "b" })");
  // The nested messages stay on the same line, and the token is left out although the request has
  // one set.
  EXPECT_EQ(ToLogText(request), R"(SessionId: "s" Ip: "127.0.0.2" MetricValues { Metric: "a" Value: 1.5 )"
                                R"(Timestamp: 17 } MetricValues { Metric: "b" })");
  EXPECT_EQ(ToLogText(FromText<tellurix3::ReportVersionResponse>(R"(SessionId: "v")")), R"(SessionId: "v")");
}

TEST(WireLogForms, WriteEveryKeyInOrder) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Unlike ToJsonText, these forms write zero numbers, empty strings and empty lists, so a log
  // line has the same keys whatever the message holds. The string batch uses lower-case keys and
  // drops the token. The got strings are computed while the table is built, before the loop
  // compares the first of them.
  const Case cases[] = {
      {"empty transfer response", TransferResponseLogJson(tellurix3::TransferResponse{}),
       R"({"Total":0,"Invalid":0,"Latency":0,"Message":"","SessionId":""})"},
      {"string response",
       TransferResponseLogJson(FromText<tellurix3::TransferStringResponse>(
           R"(Total: 3 Invalid: 1 Latency: 40 Message: "ok" SessionId: "s")")),
       R"({"Total":3,"Invalid":1,"Latency":40,"Message":"ok","SessionId":"s"})"},
      {"empty string batch",
       FormatTransferStringRequest(FromText<tellurix3::TransferStringRequest>(R"(SessionId: "s" Token: "0123456789")")),
       R"({"sessionid":"s","ip":"","metricvalues":[]})"},
      {"string batch",
       FormatTransferStringRequest(
           FromText<tellurix3::TransferStringRequest>(R"(Ip: "127.0.0.2" MetricValues { Metric: "m" Value: "up" })")),
       R"({"sessionid":"","ip":"127.0.0.2","metricvalues":[)"
       R"({"metric":"m","endpoint":"","tags":"","value":"up","timestamp":0}]})"},
      {"alive answer", AliveResponseLogJson(FromText<tellurix3::HeartbeatAliveResponse>(R"(Count: 7)")),
       R"({"Ip":"","Count":7,"TimeStamp":0})"},
      {"no rules", KlogResponseLogJson(tellurix3::KernelLogConfResponse{}), R"({"Items":[],"SessionId":""})"},
      {"rules without ModifyTime",
       KlogResponseLogJson(FromText<tellurix3::KernelLogConfResponse>(
           R"(SessionId: "k" KlogConfs { Id: 4 Name: "oom" Content: "Out of memory"
                                         ModifyTime: 99 ShortName: "o" })")),
       R"({"Items":[{"Id":4,"Name":"oom","Content":"Out of memory","ShortName":"o"}],)"
       R"("SessionId":"k"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Fills all seven fields, with fixed values for those the callers don't choose, so a sample has no
// field missing unless an argument is empty or zero.
WireValues::MetricValue WireSample(std::string metric, std::string tags, double value) {
  WireValues::MetricValue v;
  v.set_metric(std::move(metric));
  v.set_endpoint("10.1.2.3");
  v.set_tags(std::move(tags));
  v.set_value(value);
  v.set_timestamp(1765800000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

// Values that stress the encoding: zero fields left out, negative numbers,
// a NaN, a length that takes two bytes, and strings that are not UTF-8
// (protobuf encodes them, complaining, but its parser refuses them).
std::vector<WireValues::MetricValue> AwkwardWireValues() {
  // The length 300 is 2 * 128 + 44, so as a varint it takes the bytes 0xAC 0x02. The byte 0xff
  // never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut short here. The second
  // entry has no field set at all, yet it still counts as an entry.
  std::vector<WireValues::MetricValue> values{
      WireSample("sys.host.cpu.usage", "cpu=cpu0", 12.5), WireValues::MetricValue(), WireSample("m", "", -1.25),
      WireSample("sys.disk.bytes", std::string(300, 't'), NAN), WireSample("bad\xff\xfe", "dev=sd\xc3", 1)};
  // Index 2 is the "m" sample, and the edits go by position, so a new entry must be added after
  // it. With its tags already empty, it ends up with three fields missing between others that are
  // present.
  values[2].set_timestamp(-5);
  values[2].set_frequency(0);
  values[2].clear_endpoint();
  return values;
}

// Compares field by field because NaN is unequal to itself: for such a value it is enough that
// both sides are NaN. The size check must come first, since it keeps got[i] within bounds; being
// an ASSERT, it leaves only this helper and the calling test goes on.
void ExpectSameWireValues(const std::vector<WireValues::MetricValue>& got,
                          const std::vector<WireValues::MetricValue>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].metric(), want[i].metric()) << i;
    EXPECT_EQ(got[i].endpoint(), want[i].endpoint()) << i;
    EXPECT_EQ(got[i].tags(), want[i].tags()) << i;
    EXPECT_EQ(got[i].metrictype(), want[i].metrictype()) << i;
    EXPECT_EQ(std::isnan(got[i].value()), std::isnan(want[i].value())) << i;
    if (!std::isnan(want[i].value())) {
      EXPECT_EQ(got[i].value(), want[i].value()) << i;
    }
    EXPECT_EQ(got[i].timestamp(), want[i].timestamp()) << i;
    EXPECT_EQ(got[i].frequency(), want[i].frequency()) << i;
  }
}

// The backend must get the very bytes the message would have encoded.
TEST(WireValues, ARequestIsEncodedByteForByteAsTheMessageEncodesItself) {
  struct Case {
    const char* name;
    std::string session, ip, token;
    std::vector<WireValues::MetricValue> values;
  };
  const Case cases[] = {
      {"every field", "6f1c0c3e-0f7a-4c2e-9d57-1b2c3d4e5f60", "10.1.2.3", "0123456789", AwkwardWireValues()},
      {"no values", "sid", "10.1.2.3", "tok", {}},
      {"empty envelope", "", "", "", {WireSample("a", "b", 2)}},
  };
  for (const auto& c : cases) {
    tellurix3::TransferRequest request;
    request.set_sessionid(c.session);
    request.set_ip(c.ip);
    // Copies the value into a newly added element, so the reference request holds the same entries
    // in the same order as the WireValues built from c.values.
    for (const auto& v : c.values) *request.add_metricvalues() = v;
    request.set_token(c.token);
    // Comparing bytes instead of parsed messages also covers the samples that protobuf's parser
    // would refuse, and it catches differences in field order or in which empty fields are left
    // out.
    EXPECT_EQ(EncodeTransferRequest(c.session, c.ip, WireValues(c.values), c.token), request.SerializeAsString())
        << c.name;
  }
}

TEST(WireValues, DecodeGivesBackWhatWasAddedEvenStringsThatAreNotUtf8) {
  const auto values = AwkwardWireValues();
  WireValues wire;
  // Adds the values singly, where the other tests pass a whole vector to the constructor. The size
  // counts entries, not bytes.
  for (const auto& v : values) wire.Add(v);
  EXPECT_EQ(wire.size(), values.size());
  ExpectSameWireValues(wire.Decode(), values);
  EXPECT_TRUE(WireValues().Decode().empty());
}

// Erase and Append keep every other entry whole and in order, as if the
// values had been added one by one.
TEST(WireValues, ErasingAndAppendingRangesKeepsTheOtherEntriesWhole) {
  const auto values = AwkwardWireValues();
  struct Case {
    const char* name;
    std::size_t first, n;
  };
  // Each range is a start index and a count within the five samples, so "back" covers 3 and 4 and
  // ends exactly at the end. An empty range must change nothing.
  const Case cases[] = {{"front", 0, 2}, {"middle", 1, 3}, {"back", 3, 2}, {"all", 0, 5}, {"none", 2, 0}};
  for (const auto& c : cases) {
    // Splits the samples by the range: for "middle", entries 1 to 3 go to range, while 0 and 4
    // stay in kept.
    std::vector<WireValues::MetricValue> kept, range;
    for (std::size_t i = 0; i < values.size(); ++i)
      (i >= c.first && i < c.first + c.n ? range : kept).push_back(values[i]);

    WireValues erased(values);
    erased.Erase(c.first, c.n);
    // Equal bytes show that the cut fell on entry boundaries and left nothing behind; decoding
    // then confirms the contents.
    EXPECT_EQ(erased.bytes(), WireValues(kept).bytes()) << c.name;
    ExpectSameWireValues(erased.Decode(), kept);

    WireValues appended(kept);
    appended.Append(WireValues(values), c.first, c.n);
    // From here on kept is the expected result of the append, for "middle" the order 0, 4, 1, 2,
    // 3. It may grow only now, after the erase checks and after appended was built from the
    // shorter list.
    kept.insert(kept.end(), range.begin(), range.end());
    EXPECT_EQ(appended.bytes(), WireValues(kept).bytes()) << c.name;
    ExpectSameWireValues(appended.Decode(), kept);
  }
}

}  // namespace
}  // namespace agent::backend
