"""Grey (frequency-averaged) opacities."""
