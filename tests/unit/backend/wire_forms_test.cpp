#include "backend/wire_forms.h"

#include <optional>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace agent::backend {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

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
  EXPECT_EQ(bytes, std::string("\x22\x01m", 3));  // field 4 only
  tellurix3::TransferRequest::MetricValue back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(back, value));

  // A response that carries only Message (field 14).
  tellurix3::TransferResponse response;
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
  auto mv = [](const std::string& text) {
    return std::make_unique<tellurix3::TransferRequest::MetricValue>(
        FromText<tellurix3::TransferRequest::MetricValue>(text));
  };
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
  const Message* value = &tellurix3::TransferRequest::MetricValue::default_instance();
  const Message* request = &tellurix3::TransferRequest::default_instance();
  const Message* items = &tellurix3::MonitorItemsResponse::default_instance();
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
    if (stale == nullptr) stale = got->GetDescriptor()->FindFieldByName("Metric");
    got->GetReflection()->SetString(got.get(), stale, "stale");
    auto ok = FromJsonText(c.json, *got);
    if (!c.expected) {
      EXPECT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(got->ByteSizeLong(), 0u) << c.name << ": message not cleared";
      continue;
    }
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error();
    std::unique_ptr<Message> want(c.type->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*c.expected, want.get())) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *want))
        << c.name << ": got " << ToLogText(*got) << ", want " << ToLogText(*want);
  }
}

TEST(WireJson, RoundTripsAWrittenRequest) {
  const auto request = FromText<tellurix3::TransferRequest>(
      R"(SessionId: "s" Ip: "127.0.0.2" Token: "0123456789"
         MetricValues { Metric: "a" Endpoint: "e" Tags: "k=v" Value: 0.1 Timestamp: 17
                        MetricType: "gauge" Frequency: 60 }
         MetricValues { Metric: "b" Value: -1e-9 })");
  tellurix3::TransferRequest back;
  ASSERT_TRUE(FromJsonText(ToJsonText(request), back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(back, request)) << ToLogText(back);

  tellurix3::TransferRequest parsed;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(ToJsonText(request)), parsed).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, request)) << ToLogText(parsed);
}

TEST(WireText, IsOneLineWithoutTheToken) {
  const auto request = FromText<tellurix3::TransferRequest>(
      R"(SessionId: "s" Ip: "127.0.0.2" Token: "0123456789"
         MetricValues { Metric: "a" Value: 1.5 Timestamp: 17 } MetricValues { Metric: "b" })");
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

}  // namespace
}  // namespace agent::backend
