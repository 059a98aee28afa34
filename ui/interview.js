// Interview practice: built by its own feature. It takes its runtime events at the "interview"
// layer of the event chain (onRuntimeEvent in app.js).
