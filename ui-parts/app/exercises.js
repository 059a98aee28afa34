// Printed exercises and chapter checks: built by their own feature.
