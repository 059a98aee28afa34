// Small presentation helpers of the signed-in learner's account, shared by the device list and the
// cloud library sync: `studyAccountPolicy`.
(() => {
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

  window.studyAccountPolicy = Object.assign(window.studyAccountPolicy || {}, { dedupeDevices });
})();
