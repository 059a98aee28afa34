// Small presentation helpers of the signed-in learner's account, shared by the device list and the
// cloud library sync: `studyAccountPolicy`.
// A var, so that it is a property of the page's global object like the scripts' functions.
var studyAccountPolicy = (() => {
  const timeOf = (value) => {
    const t = new Date(value).getTime();
    return Number.isFinite(t) ? t : 0;
  };

  // One row per device id (rows without one are dropped): the row last active wins, the earlier row
  // on a tie; the rows keep the order in which their device was first seen.
  function dedupeDevices(rows) {
    const kept = new Map();
    for (const row of Array.isArray(rows) ? rows : []) {
      const id = row?.device_id;
      if (id === null || id === undefined || id === '') continue;
      const earlier = kept.get(id);
      if (!earlier || timeOf(row.last_active_at) > timeOf(earlier.last_active_at)) kept.set(id, row);
    }
    return [...kept.values()];
  }

  // Where a synced book came from, for its spine: new books name the computer that added them for
  // 48 hours, then the computer that last changed them and when.
  function originLabel(origin, now, ago) {
    if (!origin) return '';
    const created = new Date(origin.created).getTime();
    const fresh = Number.isFinite(created) && created <= now && now - created < 48 * 3600 * 1000;
    if (origin.origin && fresh) return `New · from ${origin.origin}`;
    if (!origin.name) return '';
    const when = origin.updated && ago ? ago(origin.updated) : '';
    return when ? `Updated from ${origin.name} · ${when}` : `Updated from ${origin.name}`;
  }

  return { dedupeDevices, originLabel };
})();
