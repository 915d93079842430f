// Test helpers: a fake's handler over a temporary datastore, and requests built in
// process the way the transport hands them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pbs/blob.h"
#include "pbs/digest.h"
#include "testing/pbs_fake/fake.h"
#include "testing/support/fake_pbs.h"

namespace vellbrim::pbsfake::testing {

using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kTokenID[] = "vb@pbs!test";
inline constexpr char kSecret[] = "s3cr:t/x";
// kSecret in percent-encoded form: its colon becomes %3A and its slash %2F, which leaves the colon
// after the token ID as the only plain one. Change the two together, since Env registers kSecret
// while its requests send kAuth.
inline constexpr char kAuth[] = "PBSAPIToken=vb@pbs!test:s3cr%3At%2Fx";

inline Request MakeRequest(std::string method, std::string path, Query query = {},
                           std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Copied from r.path because path has been moved from. The query is not part of it, as the
  // fields arrive already decoded.
  r.raw_target = r.path;
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// A failed encoding is recorded as a test failure but does not stop the test; the caller goes on
// with an empty string.
inline std::string Blob(const std::string& data) {
  auto b = pbs::EncodeBlob(data, true);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::string();
}

// A fake over a temporary datastore whose handler the tests call directly.
struct Env {
  // Owns the server; the three pointers below point into it and must not be used after it is gone.
  std::unique_ptr<Fake> fake;
  Datastore* ds = nullptr;
  Faults* faults = nullptr;
  PbsHandler* handler = nullptr;

  explicit Env(std::map<std::string, std::string> tokens = {{kTokenID, kSecret}}) {
    FakeOptions opts;
    opts.tokens = std::move(tokens);
    opts.auth_failure_delay = std::chrono::milliseconds(7);
    fake = testsupport::StartFake(std::move(opts));
    // The pointers stay null here, so a test has to check fake before it uses them.
    if (!fake) return;
    ds = &fake->datastore();
    faults = &fake->faults();
    handler = &fake->handler();
  }

  // Sends kAuth whatever tokens the Env was built with, so it fits the default map; a test with
  // other tokens needs its own request.
  Response Rest(std::string method, std::string path, Query q = {}) {
    Request r = MakeRequest(std::move(method), std::move(path), std::move(q));
    r.headers["authorization"] = kAuth;
    return handler->Rest(r);
  }

  static Query SnapshotQuery(const std::string& ns, const std::string& id, int64_t time) {
    Query q = {{"store", "store1"}, {"backup-type", "vm"}, {"backup-id", id},
               {"backup-time", std::to_string(time)}, {"debug", "false"}};
    // The root namespace is expressed by leaving "ns" out, not by sending it empty.
    if (!ns.empty()) q.emplace_back("ns", ns);
    return q;
  }

  // The flag picks both the path and the protocol header, which keeps the two in step. Pass
  // another auth to try a login that the handler should turn down.
  std::unique_ptr<Session> Upgrade(bool backup, Query q, Response* refusal,
                                   std::string auth = kAuth) {
    Request r = MakeRequest("GET", backup ? "/api2/json/backup" : "/api2/json/reader", std::move(q));
    r.headers["authorization"] = std::move(auth);
    r.headers["upgrade"] = std::string(backup ? kBackupProtocol : kReaderProtocol);
    return handler->Upgrade(r, refusal);
  }

  std::unique_ptr<Session> Backup(const std::string& id, int64_t time, Response* refusal,
                                  const std::string& ns = "") {
    Query q = SnapshotQuery(ns, id, time);
    q.emplace_back("benchmark", "false");
    return Upgrade(true, std::move(q), refusal);
  }

  std::unique_ptr<Session> Reader(const std::string& id, int64_t time, Response* refusal,
                                  const std::string& ns = "") {
    return Upgrade(false, SnapshotQuery(ns, id, time), refusal);
  }
};

// The path is given without its leading slash: "blob" is sent as "/blob", and CallPath strips the
// slash again.
inline Response Call(Session& s, std::string method, std::string path, Query q = {},
                     std::string body = {}) {
  return s.Call(MakeRequest(std::move(method), "/" + std::move(path), std::move(q), std::move(body)));
}

// The digest and "size" describe the plain data, while "encoded-size" is the length of the blob
// that travels as the body.
inline Response PostChunk(Session& s, int64_t wid, const std::string& data) {
  std::string blob = Blob(data);
  return Call(s, "POST", "fixed_chunk",
              {{"digest", pbs::ChunkDigest(data).Hex()}, {"encoded-size", std::to_string(blob.size())},
               {"size", std::to_string(data.size())}, {"wid", std::to_string(wid)}},
              blob);
}

// The lists pair up by position: digests[i] is the chunk at byte offsets[i] of the image. They
// travel in a JSON body, unlike the query fields of the other calls.
inline Response Append(Session& s, int64_t wid, const std::vector<std::string>& digests,
                       const std::vector<uint64_t>& offsets) {
  nlohmann::json body = {{"digest-list", digests}, {"offset-list", offsets}, {"wid", wid}};
  return Call(s, "PUT", "fixed_index", {}, body.dump());
}

// Gives the writer ID that the later chunk, append and close calls must carry, or 0 after a
// recorded failure.
inline int64_t CreateIndex(Session& s, const std::string& name, uint64_t size) {
  Response r = Call(s, "POST", "fixed_index", {{"archive-name", name}, {"size", std::to_string(size)}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? nlohmann::json::parse(r.body)["data"].get<int64_t>() : 0;
}

// Uploads an image as the client does: index, chunks, appends, close.
// Returns the manifest row.
inline nlohmann::json UploadImage(Session& s, const std::string& name, const std::string& image) {
  int64_t wid = CreateIndex(s, name, image.size());
  std::vector<pbs::Digest> digests;
  // An image of two and a half chunks takes three rounds, at 0, 1 and 2 times FixedChunkSize, and
  // substr cuts the last one short. An empty image takes none and closes with a chunk count of 0.
  for (uint64_t off = 0; off < image.size(); off += pbs::FixedChunkSize) {
    std::string chunk = image.substr(off, pbs::FixedChunkSize);
    Response r = PostChunk(s, wid, chunk);
    EXPECT_EQ(r.status, 200) << r.body;
    digests.push_back(pbs::ChunkDigest(chunk));
    r = Append(s, wid, {digests.back().Hex()}, {off});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Computed over the digests in image order, so the loop above must push them in that order.
  std::string csum = pbs::Csum(digests).Hex();
  Response r = Call(s, "POST", "fixed_close",
                    {{"chunk-count", std::to_string(digests.size())}, {"csum", csum},
                     {"size", std::to_string(image.size())}, {"wid", std::to_string(wid)}});
  EXPECT_EQ(r.status, 200) << r.body;
  return {{"filename", name}, {"crypt-mode", "none"}, {"size", image.size()}, {"csum", csum}};
}

inline Response PostBlob(Session& s, const std::string& name, const std::string& blob) {
  return Call(s, "POST", "blob", {{"encoded-size", std::to_string(blob.size())}, {"file-name", name}},
              blob);
}

// Uploads the manifest naming files and finishes.
inline Response Finish(Session& s, const std::string& id, int64_t time, nlohmann::json files) {
  // The manifest has to be uploaded before the finish call, and its type, ID and time must name
  // the snapshot that the session was opened for.
  nlohmann::json m = {{"backup-type", "vm"}, {"backup-id", id}, {"backup-time", time},
                      {"files", std::move(files)}, {"unprotected", nlohmann::json::object()},
                      {"signature", nullptr}};
  Response r = PostBlob(s, "index.json.blob", Blob(m.dump(2)));
  EXPECT_EQ(r.status, 200) << r.body;
  return Call(s, "POST", "finish");
}

// A finished snapshot holding one image.
inline void WriteSnapshot(Env& env, const std::string& id, int64_t time, const std::string& image) {
  // The ASSERT macros need a void function and leave only this one, so after a failure the calling
  // test still continues.
  Response refusal;
  auto s = env.Backup(id, time, &refusal);
  ASSERT_TRUE(s) << refusal.body;
  nlohmann::json row = UploadImage(*s, "disk.img.fidx", image);
  Response r = Finish(*s, id, time, nlohmann::json::array({row}));
  ASSERT_EQ(r.status, 200) << r.body;
  s->Closed();
}

}  // namespace vellbrim::pbsfake::testing
