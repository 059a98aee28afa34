// The navigation trail, the contents view and spoken navigation: built by their own feature. They
// take runtime events at the "navigation" layer of the event chain (onRuntimeEvent in app.js).
