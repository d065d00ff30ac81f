// Placeholder so the library has a source until its layers land.
