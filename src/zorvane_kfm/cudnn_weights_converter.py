"""Cuts a cuDNN GRU parameter blob into the named arrays of the KFM gru layer.

Blob layout (cuDNN, one layer, one direction): the input weights of the reset,
update and new gates ([H, I] each), the recurrent weights of the same gates
([H, H] each), then the six biases ([H] each) in the same order.

Arrays returned, all float32, for the step
    r = sigmoid(x W_r + h R_r + b_r),  z = sigmoid(x W_z + h R_z + b_z)
    n = tanh(x W_n + b_wn + r * (h R_n + b_rn)),  h' = (1 - z) * n + z * h:
    W_ir  [I + H, 2H]  the reset and update columns over concat(x, h)
    b_ir  [2H]         their input and recurrent biases summed
    W_h   [I, H]       input weights of the new gate
    b_wh  [H]          its input bias
    R_h   [H, H]       its recurrent weights
    b_rh  [H]          its recurrent bias
"""
import numpy as np

FLOAT32_MAX = float(np.finfo(np.float32).max)


def as_float32(values, what):
    """`values` as float32; ValueError naming `what` where a value is not a
    finite float32 (the cast would overflow, the bias sums make NaN of it)."""
    values = np.asarray(values)
    if values.dtype.kind == "c":
        raise ValueError("GRU %s holds complex values" % what)
    if values.dtype.kind == "f":
        # Tested in their own type: a cast of a signalling NaN raises the invalid flag.
        refuse_any(values, ~np.isfinite(values), what)
    wide = values.astype(np.float64)
    refuse_any(wide, np.abs(wide) > FLOAT32_MAX, what)
    return wide.astype(np.float32)


def refuse_any(values, bad, what):
    if bad.any():
        raise ValueError("GRU %s holds %g: only finite float32 values convert" % (what, values[bad][0]))


class GRUWeightsConverter:
    def __init__(self, in_units, num_units):
        self.in_units = int(in_units)
        self.num_units = int(num_units)

    def blob_size(self):
        inputs, units = self.in_units, self.num_units
        return 3 * units * inputs + 3 * units * units + 6 * units

    def convert_cudnn_memblob_to_tf(self, blob, num_units, in_units):
        """The named arrays of the blob for `num_units` hidden units over `in_units` inputs."""
        if int(num_units) != self.num_units or int(in_units) != self.in_units:
            raise ValueError("GRU blob asked for %d units over %d inputs, the converter was made for %d over %d"
                             % (int(num_units), int(in_units), self.num_units, self.in_units))
        blob = as_float32(blob, "weight blob").reshape(-1)
        if blob.size != self.blob_size():
            raise ValueError("GRU weight blob holds %d values; %d units over %d inputs need %d"
                             % (blob.size, self.num_units, self.in_units, self.blob_size()))
        inputs, units = self.in_units, self.num_units
        sizes = [units * inputs] * 3 + [units * units] * 3 + [units] * 6
        pieces = np.split(blob, np.cumsum(sizes)[:-1])
        w_r, w_z, w_n = (piece.reshape(units, inputs).T for piece in pieces[0:3])
        r_r, r_z, r_n = (piece.reshape(units, units).T for piece in pieces[3:6])
        bw_r, bw_z, bw_n, br_r, br_z, br_n = pieces[6:12]
        gates = np.concatenate([np.concatenate([w_r, w_z], axis=1), np.concatenate([r_r, r_z], axis=1)], axis=0)
        return {
            "W_ir": np.ascontiguousarray(gates),
            "b_ir": as_float32(np.concatenate([bw_r.astype(np.float64) + br_r, bw_z.astype(np.float64) + br_z]),
                               "reset and update biases summed"),
            "W_h": np.ascontiguousarray(w_n),
            "b_wh": bw_n.copy(),
            "R_h": np.ascontiguousarray(r_n),
            "b_rh": br_n.copy(),
        }
