// The processor-dependent vector and matrix routines and the image transforms' cosine tables.
#pragma once

#include <cstdint>
#include <cstring>

// Three floats x, y, z; in arrays every vector takes 16 bytes (w follows).
struct QGSVector
{
    float x, y, z, w;
};

// Three rows of four floats; m[i][j] is column j of row i, column 3 holds no value of the
// 3x3 matrix.
struct QGSMatrix
{
    float m[3][4];
};

// The 27 slots, in table order.
struct QGSRoutineTable
{
    void (*VectorNegate)(QGSVector* v);                                    // 0
    void (*VectorAdd)(QGSVector* v, const QGSVector* w);                   // 1
    void (*VectorSubtract)(QGSVector* v, const QGSVector* w);              // 2
    void (*VectorScale)(QGSVector* v, float s);                            // 3
    void (*VectorDivide)(QGSVector* v, float s);                           // 4
    void (*VectorLength)(float* out, const QGSVector* v);                  // 5
    void (*VectorCross)(QGSVector* v, const QGSVector* w);                 // 6
    void (*VectorDot)(float* out, const QGSVector* v, const QGSVector* w); // 7
    void (*VectorNormalize)(QGSVector* v);                                 // 8
    void (*MatrixNegate)(QGSMatrix* m);                                    // 9
    void (*MatrixAdd)(QGSMatrix* m, const QGSMatrix* n);                   // 10
    void (*MatrixSubtract)(QGSMatrix* m, const QGSMatrix* n);              // 11
    void (*MatrixScale)(QGSMatrix* m, float s);                            // 12
    void (*MatrixDeterminant)(float* out, const QGSMatrix* m);             // 13
    void (*MatrixInverse)(QGSMatrix* d, const QGSMatrix* m);               // 14
    void (*MatrixRotateX)(QGSMatrix* m, float s, float c);                 // 15
    void (*MatrixRotateY)(QGSMatrix* m, float s, float c);                 // 16
    void (*MatrixRotateZ)(QGSMatrix* m, float s, float c);                 // 17
    void (*MatrixOrient)(QGSMatrix* m, const QGSVector* d);                // 18
    void (*MatrixReverseOrient)(QGSMatrix* m, const QGSVector* d);         // 19
    void (*MatrixScaleColumns)(QGSMatrix* m, const QGSVector* v);          // 20
    void (*MatrixMultiplyInto)(const QGSMatrix* a, QGSMatrix* b);          // 21: b := a x b
    void (*MatrixMultiply)(QGSMatrix* a, const QGSMatrix* b);              // 22: a := a x b
    void (*MatrixTransform)(const QGSMatrix* m, QGSVector* v);             // 23
    void (*MatrixTransformArray)(const QGSMatrix* m, QGSVector* dst, const QGSVector* src, const QGSVector* offset,
                                 std::uint32_t count);                     // 24
    void (*VectorArrayMinimum)(QGSVector* out, const QGSVector* array, std::uint32_t count);  // 25
    void (*VectorArrayMaximum)(QGSVector* out, const QGSVector* array, std::uint32_t count);  // 26
};
static_assert(sizeof(QGSRoutineTable) == 27 * sizeof(void (*)()), "27 routine slots");

namespace kit {

// The table in use; selected again after every change of the enabled processor types.
extern QGSRoutineTable g_routines;
// The two forms: plain (the x87 semantics: tiny test in normalisation, integer-image
// comparison in minimum and maximum) and SSE (null members where the build cannot
// target SSE).
extern const QGSRoutineTable kPlainRoutines;
extern const QGSRoutineTable kSseRoutines;
bool HaveSseRoutines();
void SelectRoutineTable();

// Cosine tables of the image transforms.
struct TransformTables
{
    double c4;        // cos(pi/4)
    double twoC4;     // 2 cos(pi/4)
    float* t[12];     // t[i] for i = 1..11: 2^i entries, t[i][k] = cos((2k+1) pi / (4 * 2^i))
    float a[4][4];    // cos((2i+1) j pi / 8), column 0 halved
    float b[4][4];    // cos((2j+1) i pi / 8)
};
extern TransformTables g_transform;
void InitializeTransformTables();

// Helpers shared by the two forms.
inline bool IsTiny(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u <= 0x00800000u;
}

}  // namespace kit
