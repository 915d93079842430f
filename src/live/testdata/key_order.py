"""Checks that every object of a live state document lists its keys in the
record's declared order (keys may be left out, never reordered). Reads the
document with object_pairs_hook so that the order is the one in the text."""
import json
import sys

ORDER = {
    "state": ["status", "mode", "command", "started_at", "vms", "next_run", "schedule_jobs",
              "last_run", "update", "inventory", "hyperv", "file_destinations",
              "file_exclusions", "file_pack_v2", "volumes", "destinations", "local_runs",
              "file_runs", "file_progress", "file_volumes", "browse", "command_result"],
    "vms": ["name", "status", "phase", "consistency", "error", "warnings", "disks",
            "started_at", "seconds"],
    "disks": ["archive", "pct", "done_bytes", "total_bytes", "sent_bytes", "read_mib_s",
              "sent_mib_s"],
    "last_run": ["command", "started_at", "finished_at", "ok", "error"],
    "update": ["version", "status", "from", "error", "at"],
    "inventory": ["name", "state", "selected", "generation", "backup_id", "disks"],
    "inventory.disks": ["file", "archive", "size_gib", "boot", "excluded"],
    "volumes": ["root", "mount_point", "label", "filesystem", "drive_type", "total_bytes",
                "free_bytes", "supported", "has_store"],
    "destinations": ["name", "type", "root", "keep", "username", "has_credential", "present",
                     "filesystem", "total_bytes", "free_bytes", "vms", "error"],
    "local_runs": ["vm", "destination", "type", "at", "generation", "consistency", "bytes",
                   "running"],
    "file_runs": ["job", "id", "at", "ok", "files", "bytes", "pack_format",
                  "pack_format_requested", "skipped", "error"],
    "file_progress": ["job", "id", "root", "phase", "files", "total", "current", "bytes_read",
                      "bytes_appended", "pack_bytes", "skipped", "last_append_at",
                      "last_commit_at", "started_at", "updated_at"],
    "file_volumes": ["volume", "journal", "journal_max_bytes"],
    "schedule_jobs": ["name", "times", "weekdays", "vms", "destinations", "paths", "mode",
                      "exclude_paths", "pack_format", "seal_gib", "missing_sources", "next_run"],
    "browse": ["path", "parent", "entries", "truncated", "error", "at", "prefetch"],
    "entries": ["name", "path", "has_dirs"],
    "command_result": ["id", "ok", "error"],
}
# Members whose records keep their own kind below them.
CHILDREN = {
    "state": {k: k for k in ORDER["state"]},
    "vms": {"disks": "disks"},
    "inventory": {"disks": "inventory.disks"},
    "browse": {"entries": "entries", "prefetch": "browse"},
}

failures = []


class Obj(list):
    """An object's (key, value) pairs in the order the text gives them."""


def check(pairs, kind, where):
    keys = [k for k, _ in pairs]
    order = ORDER[kind]
    unknown = [k for k in keys if k not in order]
    positions = [order.index(k) for k in keys if k in order]
    if unknown or positions != sorted(positions) or len(set(keys)) != len(keys):
        failures.append(f"{where}: {keys}")
    for key, value in pairs:
        child = CHILDREN.get(kind, {}).get(key)
        if child is None or child not in ORDER:
            continue
        items = [value] if isinstance(value, Obj) else value if isinstance(value, list) else []
        for i, item in enumerate(items):
            if isinstance(item, Obj):
                check(item, child, f"{where}.{key}[{i}]")


doc = json.load(open(sys.argv[1]), object_pairs_hook=Obj)
check(doc, "state", "state")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
