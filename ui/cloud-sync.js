// The cloud library sync and synced preferences: built by their own feature. The main script calls
// startCloudSync, queueCloudSync, requestCloudSync, flushCloudSync and pushLastActiveNow only when
// they exist.
