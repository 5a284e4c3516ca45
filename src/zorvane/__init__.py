"""Platform layer of the zorvane inference engine used by the converter."""
