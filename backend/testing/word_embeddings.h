// A test signed in to a team whose text embeddings come from the fake gateway in its "words"
// mode (texts that share words get near vectors), `embedding_dims()` long, with an empty vector
// store folder and the pauses between batches recorded instead of slept.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_cloud_driver.h"
#include "vexo/memory/embeddings.h"

namespace vexo::llm::fake_cloud {

class WordEmbeddingTest : public TeamCloudTest {
 protected:
  virtual int embedding_dims() const { return 16; }
  config::EnvMap team_env() const override {
    return {{"EMBEDDING_DIMENSIONS", std::to_string(embedding_dims())}};
  }
  void SetUp() override {
    TeamCloudTest::SetUp();
    std::filesystem::remove_all(config::settings().CHROMADB_DIR);
    fake().admin("POST", "gateway/config",
                 json::object{{"embedding_mode", "words"}, {"embedding_dims", embedding_dims()}});
    memory::embedding_sleep() = [this](std::chrono::steady_clock::duration d) -> net::awaitable<void> {
      pauses_.push_back(d);
      co_return;
    };
  }
  void TearDown() override {
    memory::embedding_sleep() = nullptr;
    fake().admin("POST", "gateway/config",
                 json::object{{"embedding_mode", "text"}, {"embedding_dims", 8}});
    TeamCloudTest::TearDown();
  }
  // The embedding requests at the gateway since the fake's reset.
  json::array embedding_calls() {
    return fake().log({{"path", "/api/v1/openai-proxy/" + org_ + "/embeddings"}});
  }

  std::vector<std::chrono::steady_clock::duration> pauses_;
};

}  // namespace vexo::llm::fake_cloud
