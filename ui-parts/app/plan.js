// The study plan and time estimate: built by their own feature.
