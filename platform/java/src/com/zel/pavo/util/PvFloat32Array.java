package com.zel.pavo.util;

public class PvFloat32Array extends PvDataType {
    private final float[] data;

    public PvFloat32Array(float[] data) { this.data = data; }

    public int getType() { return 17; }

    public float[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvFloat32Array && java.util.Arrays.equals(((PvFloat32Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvFloat32Array" + java.util.Arrays.toString(data); }
}
