"""zorvane_kfm: converts trained neural networks into KFM models for the zorvane inference engine.

The readers, the model writer and the shape rules are extension modules of this
package, imported by name, for example ``from zorvane_kfm import shape_rules``.
"""
