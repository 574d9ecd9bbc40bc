"""What feeds the model: a trace of a run, /proc of a live tree."""
