#pragma once
// A point or offset of two floats.
struct Vector2D
{
	// Left unset, as a plain record.
	Vector2D() = default;
	Vector2D(float flX, float flY) : x(flX), y(flY) {}
	void Init(float flX, float flY)
	{
		x = flX;
		y = flY;
	}

	float x;
	float y;
};
