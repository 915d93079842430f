/*
 * Turns the change-tracking state into JSON and back, and finds the baseline for the next run.
 * ReadState walks a group's snapshots and hands them to readStateAt, which fetches the blob and
 * passes it to parseState; the first state that lists disks wins. Disk, RCTID and nextRuns then
 * query that optional state and give a first-run answer when it is absent. A failure while reading
 * costs a baseline, not the run: ReadState logs it and returns no error.
 */
#include "agent/state.h"

#include <limits>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "hyperv/inventory.h"
#include "pbs/backup_reader.h"
#include "rct/rct.h"

namespace vellbrim::agent {
namespace {

// A member left out here keeps its default in readDisk, so a written disk reads back with the same
// values.
void writeDisk(JsonWriter& w, const DiskState& d) {
  w.BeginObject();
  if (!d.DiskKey.empty()) w.Key("disk_key").String(d.DiskKey);
  if (!d.RCTID.empty()) w.Key("rct_id").String(d.RCTID);
  if (!d.StoreID.empty()) w.Key("store_id").String(d.StoreID);
  if (d.Generation != 0) w.Key("generation").Uint(d.Generation);
  if (!d.Provenance.IsZero()) {
    w.Key("provenance");
    rctprov::WriteRecord(w, d.Provenance);
  }
  w.EndObject();
}

Result<DiskState> readDisk(const nlohmann::json& v) {
  DiskState d;
  // A null entry becomes a disk with default fields, so its archive still counts as listed when
  // readStateAt looks for disks.
  if (v.is_null()) return d;
  if (!v.is_object()) return Fail(Errorf("disk: expected an object, found {}", v.type_name()));
  if (Error err = ReadMember(v, "disk_key", d.DiskKey)) return Fail(err);
  if (Error err = ReadMember(v, "rct_id", d.RCTID)) return Fail(err);
  if (Error err = ReadMember(v, "store_id", d.StoreID)) return Fail(err);
  if (Error err = ReadMember(v, "generation", d.Generation)) return Fail(err);
  if (const nlohmann::json* p = FindMember(v, "provenance")) {
    auto rec = rctprov::ReadRecord(*p);
    if (!rec) return Fail(rec.error());
    d.Provenance = std::move(*rec);
  }
  return d;
}

}  // namespace

std::string State::JSON() const {
  JsonWriter w(true);
  w.BeginObject();
  if (!Source.empty()) w.Key("source").String(Source);
  w.Key("disks").BeginObject();
  for (const auto& [archive, d] : Disks) {
    w.Key(archive);
    writeDisk(w, d);
  }
  w.EndObject();
  if (Runs != 0) w.Key("runs").Int(Runs);
  w.EndObject();
  return w.str();
}

Error State::Upload(const Context& ctx, pbs::BackupWriter& w) const {
  return w.UploadBlob(ctx, kStateBlob, JSON());
}

std::map<std::string, rctprov::Record> provenanceRecords(
    const Context& ctx, const std::string& vm_id, const std::vector<hyperv::DiskDrive*>& keep,
    const Logger& log) {
  // Asked once per VM; the same host fields go into the record of each kept disk.
  hyperv::ProvenanceResult host = hyperv::ProvenanceOf(ctx, vm_id);
  if (host.err) {
    log.Warn("could not establish the host's provenance, so this baseline cannot be vouched "
             "for and the next run will audit too",
             {{"err", host.err}});
  }
  std::map<std::string, rctprov::Record> out;
  for (const hyperv::DiskDrive* d : keep) {
    out[d->Archive] = rctprov::Record{
        .Boot = host.prov.Boot,
        .VMMS = host.prov.VMMS,
        .VMID = host.prov.VMID,
        .VMCreated = host.prov.VMCreated,
        .DiskKey = d->Key(),
        .Chain = rctprov::ChainShape(d->Path, d->Chain),
        .ChainError = d->ChainError,
    };
  }
  return out;
}

Result<State> parseState(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  State s;
  // A bare null is an empty state, not an error; readStateAt still turns it down for listing no
  // disks.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return Fail(Errorf("expected an object, found {}", doc->type_name()));
  if (Error err = ReadMember(*doc, "source", s.Source)) return Fail(err);
  if (Error err = ReadMember(*doc, "runs", s.Runs)) return Fail(err);
  // A stored -5 becomes 0, so nextRuns continues with 1 instead of -4.
  s.Runs = std::max<int64_t>(s.Runs, 0);
  const nlohmann::json* disks = FindMember(*doc, "disks");
  if (disks != nullptr && !disks->is_null()) {
    if (!disks->is_object()) {
      return Fail(Errorf("disks: expected an object, found {}", disks->type_name()));
    }
    for (const auto& [archive, v] : disks->items()) {
      auto d = readDisk(v);
      if (!d) return Fail(d.error().Wrapf("disks {}", archive));
      s.Disks[archive] = std::move(*d);
    }
  }
  return s;
}

Result<State> readStateAt(const Context& ctx, const pbs::Client& client,
                          const pbs::SnapshotRef& ref, const Logger& log) {
  auto reader = pbs::StartRead(client, ctx, ref, &log);
  if (!reader) return Fail(reader.error());
  // Borrows the session from reader. It is declared later and therefore destroyed first, so Close
  // runs while the session object still exists, on the error returns below too.
  struct CloseReader {
    pbs::BackupReader* r;
    ~CloseReader() { r->Close(); }
  } close_reader{reader->get()};

  auto blob = (*reader)->Blob(ctx, kStateBlob);
  if (!blob) return Fail(blob.error());
  auto state = parseState(*blob);
  if (!state) return Fail(state.error().Wrapf("parse {}", kStateBlob));
  // Without disks there is no baseline to offer; failing here makes ReadState try an older
  // snapshot.
  if (state->Disks.empty()) return Fail(Errorf("{} lists no disks", kStateBlob));
  return state;
}

std::optional<State> ReadState(const Context& ctx, const pbs::Client& client,
                               std::string_view type, std::string_view id, const Logger& log) {
  auto snaps = client.ListSnapshots(ctx, type, id);
  if (!snaps) {
    log.Warn("could not list snapshots, so there is no change-tracking baseline",
             {{"err", snaps.error()}});
    return std::nullopt;
  }
  // Walking from the back is newest first because the list is taken to run from oldest to newest;
  // nothing here sorts it.
  for (auto it = snaps->rbegin(); it != snaps->rend(); ++it) {
    pbs::SnapshotRef ref{it->BackupType, it->BackupID, it->BackupTime};
    auto state = readStateAt(ctx, client, ref, log);
    if (state) return std::move(*state);
    log.Info("snapshot has no usable state blob",
             {{"backup_time", it->BackupTime}, {"reason", state.error()}});
  }
  return std::nullopt;
}

// The pointer refers into s, so it must not outlive that state or the map entry.
const DiskState* Disk(const std::optional<State>& s, std::string_view archive) {
  if (!s) return nullptr;
  auto it = s->Disks.find(std::string(archive));
  return it == s->Disks.end() ? nullptr : &it->second;
}

std::string RCTID(const std::optional<State>& s, std::string_view archive,
                  std::string_view disk_key) {
  const DiskState* d = Disk(s, archive);
  // An RCT id describes changes to one particular disk. If the archive name now belongs to a disk
  // at another attachment, the old id must not serve as its baseline.
  if (d == nullptr || !rct::KeyMatches(d->DiskKey, disk_key)) return "";
  return d->RCTID;
}

int64_t nextRuns(const std::optional<State>& prev) {
  if (!prev) return 1;
  // Adding 1 to the largest value would be signed overflow, which is undefined.
  if (prev->Runs == std::numeric_limits<int64_t>::max()) return prev->Runs;
  return prev->Runs + 1;
}

}  // namespace vellbrim::agent
