// Cost of the JSON and text forms of a full batch (500 values), the forms
// written to spill files, log lines and read from pushed bodies.
#include <benchmark/benchmark.h>

#include "backend/wire_forms.h"

namespace {

// Builds a request whose n values differ in tag and value alone. The factor 0.5 mixes whole and
// fractional numbers: i = 3 gives 1.5, i = 4 gives 2.
tellurix3::TransferRequest Batch(int n) {
  tellurix3::TransferRequest request;
  request.set_sessionid("0f8fad5b-d9cb-469f-a165-70867728950e");
  request.set_ip("10.1.2.3");
  for (int i = 0; i < n; ++i) {
    auto* v = request.add_metricvalues();
    v->set_metric("sys.host.cpu.usage");
    v->set_endpoint("10.1.2.3");
    v->set_tags("cpu=cpu" + std::to_string(i));
    v->set_value(i * 0.5);
    v->set_timestamp(1715072621);
    v->set_metrictype("gauge");
    v->set_frequency(60);
  }
  return request;
}

void BM_ToJsonText(benchmark::State& state) {
  const auto request = Batch(500);
  for (auto _ : state) benchmark::DoNotOptimize(agent::backend::ToJsonText(request));
  // Counts values instead of batches, so the reported rate is per value; the 500 here must follow
  // the size passed to Batch.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ToJsonText);

void BM_FromJsonText(benchmark::State& state) {
  // The text is made before the timed loop, so encoding stays out of the parsing figure, as does
  // constructing the message that the iterations share.
  const auto text = agent::backend::ToJsonText(Batch(500));
  tellurix3::TransferRequest out;
  for (auto _ : state) benchmark::DoNotOptimize(agent::backend::FromJsonText(text, out));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_FromJsonText);

void BM_ToLogText(benchmark::State& state) {
  const auto request = Batch(500);
  for (auto _ : state) benchmark::DoNotOptimize(agent::backend::ToLogText(request));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ToLogText);

}  // namespace
